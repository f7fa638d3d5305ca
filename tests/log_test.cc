// Tests of the log module: the level filter, the bounded message buffer and the sinks.
#include "log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Puts the module back in its start state after each test: level info, default sink, no data.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        log_set_level(LOG_INFO);
        log_set_callback(nullptr, nullptr);
        log_set_program("qvl ", LOG_DEBUG);
    }
};

struct Delivery {
    LogLevel level;
    std::string message;
    void* user_data;
};

void record(LogLevel level, const char* message, void* user_data) {
    static_cast<std::vector<Delivery>*>(user_data)->push_back({level, message, user_data});
}

// Sends file descriptor 2 to a temporary file for its lifetime; text() returns what was written.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        EXPECT_NE(file_, nullptr);
        EXPECT_NE(saved_, -1);
        EXPECT_NE(dup2(fileno(file_), STDERR_FILENO), -1);
    }
    ~StderrCapture() {
        restore();
        (void)std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        restore();
        std::string contents;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = pread(fileno(file_), chunk, sizeof(chunk),
                          static_cast<off_t>(contents.size()))) > 0) {
            contents.append(chunk, static_cast<std::size_t>(n));
        }
        return contents;
    }

private:
    void restore() {
        if (saved_ != -1) {
            (void)dup2(saved_, STDERR_FILENO);
            (void)close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_;
    int saved_;
};

// A message passes when its level is at least the minimum, compared as unsigned numbers.
TEST_F(LogTest, FilterComparesLevelsUnsigned) {
    struct Case {
        LogLevel minimum;
        LogLevel level;
        bool delivered;
    };
    const Case cases[] = {
        {LOG_INFO, LOG_DEBUG, false},
        {LOG_INFO, LOG_INFO, true},
        {LOG_INFO, LOG_ERROR, true},
        {LOG_INFO, 0xFFFFFFFFU, true},
        {4, LOG_DEBUG, false},
        {4, LOG_INFO, false},
        {4, LOG_WARNING, false},
        {4, LOG_ERROR, false},
        {4, 4, true},
        {4, 7, true},
        {0, LOG_DEBUG, true},
        {0xFFFFFFFFU, LOG_ERROR, false},
        {0xFFFFFFFFU, 0xFFFFFFFFU, true},
    };
    for (const Case& c : cases) {
        std::vector<Delivery> deliveries;
        log_set_callback(record, &deliveries);
        log_set_level(c.minimum);
        log_message(c.level, "m");
        EXPECT_EQ(deliveries.size(), c.delivered ? 1U : 0U)
            << "minimum " << c.minimum << ", level " << c.level;
    }
}

// The text is formatted with printf conventions and cut to the buffer size less one.
TEST_F(LogTest, MessageIsFormattedAndCutAtBufferSize) {
    constexpr std::size_t LONGEST = LOG_BUFFER_SIZE - 1;
    const std::size_t lengths[] = {0,       1,           LONGEST - 1,
                                   LONGEST, LONGEST + 1, 3 * std::size_t{LOG_BUFFER_SIZE}};
    for (std::size_t length : lengths) {
        std::string text(length, 'x');
        for (std::size_t i = 0; i < length; ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        std::vector<Delivery> deliveries;
        log_set_callback(record, &deliveries);
        log_message(LOG_ERROR, "%s", text.c_str());
        ASSERT_EQ(deliveries.size(), 1U);
        EXPECT_EQ(deliveries[0].message, text.substr(0, LONGEST)) << "length " << length;
    }
    std::vector<Delivery> deliveries;
    log_set_callback(record, &deliveries);
    log_message(LOG_ERROR, "%d seconds, \"%s\", %.*s", 10, "/run/q.sock", 3, "abcdef");
    ASSERT_EQ(deliveries.size(), 1U);
    EXPECT_EQ(deliveries[0].message, "10 seconds, \"/run/q.sock\", abc");
}

// An installed sink gets the level, the text and its user data as given, in place of stderr.
TEST_F(LogTest, InstalledSinkReplacesDefault) {
    std::vector<Delivery> deliveries;
    log_set_callback(record, &deliveries);
    StderrCapture captured;
    log_message(7, "first %s", "one");
    log_message(LOG_WARNING, "second");
    EXPECT_EQ(captured.text(), "");
    ASSERT_EQ(deliveries.size(), 2U);
    EXPECT_EQ(deliveries[0].level, 7U);
    EXPECT_EQ(deliveries[0].message, "first one");
    EXPECT_EQ(deliveries[0].user_data, &deliveries);
    EXPECT_EQ(deliveries[1].level, LOG_WARNING);
    EXPECT_EQ(deliveries[1].message, "second");
}

// A null sink puts the standard-error sink back even when user data comes with it.
TEST_F(LogTest, NullSinkRestoresDefault) {
    std::vector<Delivery> deliveries;
    log_set_callback(record, &deliveries);
    int unused_data = 0;
    log_set_callback(nullptr, &unused_data);
    StderrCapture captured;
    log_message(LOG_ERROR, "back on stderr");
    EXPECT_EQ(captured.text(), "qvl error: back on stderr\n");
    EXPECT_TRUE(deliveries.empty());
}

// The default sink writes exactly "qvl <name>: <message>\n"; unnamed levels are "unknown".
TEST_F(LogTest, DefaultSinkWritesNamedLineToStderr) {
    struct Case {
        LogLevel level;
        const char* line;
    };
    const Case cases[] = {
        {LOG_DEBUG, "qvl debug: text\n"},     {LOG_INFO, "qvl info: text\n"},
        {LOG_WARNING, "qvl warning: text\n"}, {LOG_ERROR, "qvl error: text\n"},
        {4, "qvl unknown: text\n"},           {7, "qvl unknown: text\n"},
        {0xFFFFFFFFU, "qvl unknown: text\n"},
    };
    log_set_level(LOG_DEBUG);
    for (const Case& c : cases) {
        StderrCapture captured;
        log_message(c.level, "text");
        EXPECT_EQ(captured.text(), c.line) << "level " << c.level;
    }
}

// The message goes out as data: a percent sign in it is not a conversion, and a cut message
// still gets its newline.
TEST_F(LogTest, DefaultSinkWritesMessageAsData) {
    {
        StderrCapture captured;
        log_message(LOG_ERROR, "%s", "100% done %s %n");
        EXPECT_EQ(captured.text(), "qvl error: 100% done %s %n\n");
    }
    {
        std::string long_text(2 * std::size_t{LOG_BUFFER_SIZE}, 'y');
        StderrCapture captured;
        log_message(LOG_ERROR, "%s", long_text.c_str());
        EXPECT_EQ(captured.text(), "qvl error: " + std::string(LOG_BUFFER_SIZE - 1, 'y') + "\n");
    }
    {
        StderrCapture captured;
        int ignored = 0;
        log_default_callback(LOG_WARNING, "direct", &ignored);
        EXPECT_EQ(captured.text(), "qvl warning: direct\n");
    }
    // A text handed to the sink directly is cut where a formatted one would be.
    {
        std::string long_text(2 * std::size_t{LOG_BUFFER_SIZE}, 'z');
        StderrCapture captured;
        log_default_callback(LOG_ERROR, long_text.c_str(), nullptr);
        EXPECT_EQ(captured.text(), "qvl error: " + std::string(LOG_BUFFER_SIZE - 1, 'z') + "\n");
    }
}

// A program's prefix starts each line, and levels below the first labelled one go without
// their name: quorvel-sim's "quorvel-sim: listening" beside "quorvel-sim: error: ...".
TEST_F(LogTest, ProgramPrefixAndLabelledLevels) {
    log_set_program("quorvel-sim: ", LOG_WARNING);
    log_set_level(LOG_DEBUG);
    const struct {
        LogLevel level;
        const char* line;
    } cases[] = {
        {LOG_DEBUG, "quorvel-sim: text\n"},
        {LOG_INFO, "quorvel-sim: text\n"},
        {LOG_WARNING, "quorvel-sim: warning: text\n"},
        {LOG_ERROR, "quorvel-sim: error: text\n"},
    };
    for (const auto& c : cases) {
        StderrCapture captured;
        log_message(c.level, "text");
        EXPECT_EQ(captured.text(), c.line) << "level " << c.level;
    }
}

// The error text is strerror's in the C locale the programs run in, byte for byte, for every
// number the C library knows and for numbers it does not (negative, past the table, the ends
// of int), so switching how it is looked up changes no message.
TEST(LogErrorText, IsStrerrorsTextForEveryNumber) {
    std::vector<int> numbers = {INT_MIN, -1, 4096, 99999, INT_MAX};
    for (int number = 0; number < 256; ++number) {
        numbers.push_back(number);
    }
    for (int number : numbers) {
        std::string expected = strerror(number);
        EXPECT_EQ(log_error_text(number), expected) << "error " << number;
    }
    EXPECT_STREQ(log_error_text(ECONNRESET), "Connection reset by peer");
}

}  // namespace
