// Micro-benchmarks of the JSON reader and the reply judge, in bytes per second.
//
// The replies are the files the end-to-end benchmark serves (bench/replies), plus a family of
// generated replies from 512 bytes to 8 KiB: a flat bytes-per-second figure across that family
// shows that no step does more than linear work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ipc.h"
#include "json.h"

namespace {

std::string read_reply_file(const char* name) {
    std::string path = std::string(QVL_BENCH_REPLY_DIR) + "/" + name;
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t n; (n = fread(chunk, 1, sizeof(chunk), file)) > 0;) {
            text.append(chunk, n);
        }
        (void)fclose(file);
    }
    // The client judges the line without its newline.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A success reply padded with ignored members to at least `size` bytes.
std::string padded_reply(std::size_t size) {
    std::string text = R"({"id":1,"result":"ok","data":"/home/quorvel/Videos/Replay.mp4")";
    for (int i = 0; text.size() + 2 < size; ++i) {
        text += ",\"segment-" + std::to_string(i) + R"(":{"frames":1800,"dropped":false})";
    }
    return text + "}";
}

// Every token of the reply, as a caller walking the whole text would read them.
void read_all_tokens(const std::string& reply, benchmark::State& state) {
    std::size_t tokens = 0;
    while (state.KeepRunning()) {
        JsonReader reader = json_reader_init(reply.data(), reply.size());
        JsonValue value = json_read_value(&reader);
        for (tokens = 1; reader.depth > 0 && value.kind != JSON_ERROR; ++tokens) {
            value = json_read_value(&reader);
        }
        benchmark::DoNotOptimize(value);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

void judge(const std::string& reply, benchmark::State& state) {
    while (state.KeepRunning()) {
        IpcReply verdict = ipc_judge_reply(reply);
        benchmark::DoNotOptimize(verdict);
    }
    if (ipc_judge_reply(reply).status != IPC_REPLY_OK) {
        state.SkipWithError("the reply is not judged a success");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(reply.size()));
}

void BM_ReadTokens_File(benchmark::State& state, const char* name) {
    read_all_tokens(read_reply_file(name), state);
}

void BM_JudgeReply_File(benchmark::State& state, const char* name) {
    judge(read_reply_file(name), state);
}

void BM_ReadTokens_Size(benchmark::State& state) {
    read_all_tokens(padded_reply(static_cast<std::size_t>(state.range(0))), state);
}

void BM_JudgeReply_Size(benchmark::State& state) {
    judge(padded_reply(static_cast<std::size_t>(state.range(0))), state);
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadTokens_File, quick, "quick.reply");
BENCHMARK_CAPTURE(BM_ReadTokens_File, save, "save.reply");
BENCHMARK_CAPTURE(BM_ReadTokens_File, large, "large.reply");
BENCHMARK_CAPTURE(BM_JudgeReply_File, quick, "quick.reply");
BENCHMARK_CAPTURE(BM_JudgeReply_File, save, "save.reply");
BENCHMARK_CAPTURE(BM_JudgeReply_File, large, "large.reply");
BENCHMARK(BM_ReadTokens_Size)->RangeMultiplier(2)->Range(512, 8 << 10);
BENCHMARK(BM_JudgeReply_Size)->RangeMultiplier(2)->Range(512, 8 << 10);

BENCHMARK_MAIN();
