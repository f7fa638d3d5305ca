// quorvel-sim's saved files: the output folder, their names and contents, creating and writing
// them, and the descriptor kept free so that a save never fails for want of one.
#include "save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"
#include "ipc.h"
#include "log.h"

namespace {

// A byte escapes to at most six ("\u00XX"); the reply's keys fit in what is left.
static_assert((SAVE_FILE_MAX_DIR_LENGTH + SAVE_FILE_NAME_SIZE) * 6 + SIM_MESSAGE_SIZE <=
              IPC_REPLY_BUFFER_SIZE);

struct CivilTime {
    int year;
    unsigned month;
    unsigned day;
    long hours;
    long minutes;
    long seconds;
};

// UTC, computed without the C library's time zone code, which reads files and allocates.
// The date is the civil-from-days conversion of the proleptic Gregorian calendar, counted in
// 400-year eras of 146,097 days from 0000-03-01, so that the leap day ends each year. Plain
// arithmetic rather than <chrono>'s calendar: see PERFORMANCE.md, "quorvel-sim".
CivilTime civil_time(std::int64_t wall_seconds) {
    constexpr std::int64_t SECONDS_PER_DAY = 86400;
    constexpr std::int64_t DAYS_PER_ERA = 146097;
    std::int64_t days = wall_seconds / SECONDS_PER_DAY;
    std::int64_t second_of_day = wall_seconds % SECONDS_PER_DAY;
    if (second_of_day < 0) {
        second_of_day += SECONDS_PER_DAY;
        --days;
    }
    days += 719468;  // from 1970-01-01 back to 0000-03-01
    std::int64_t era = (days >= 0 ? days : days - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
    std::int64_t day_of_era = days - era * DAYS_PER_ERA;  // 0 to 146096
    std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 is March
    std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    return {.year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0)),
            .month = static_cast<unsigned>(month),
            .day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1),
            .hours = static_cast<long>(second_of_day / 3600),
            .minutes = static_cast<long>(second_of_day / 60 % 60),
            .seconds = static_cast<long>(second_of_day % 60)};
}

// Creates the file of a save under a name that no file has yet: each name is created
// exclusively, and a name that is taken moves on to the next suffix. Returns the descriptor
// with the path in `path`, or -1 with errno set.
int create_file(SaveFiles* files, const SimSave* save, char* path, std::size_t path_size) {
    const char* dir = files->dir;
    const char* separator = dir[strlen(dir) - 1] == '/' ? "" : "/";
    char first_name[SAVE_FILE_NAME_SIZE];
    if (!save_file_format_name(save, 1, first_name, sizeof(first_name))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    bool same_name = strcmp(first_name, files->last_name) == 0;
    for (int attempt = same_name ? files->last_attempt + 1 : 1; attempt <= SAVE_FILE_MAX_ATTEMPTS;
         ++attempt) {
        char name[SAVE_FILE_NAME_SIZE];
        if (!save_file_format_name(save, attempt, name, sizeof(name))) {
            errno = ENAMETOOLONG;
            return -1;
        }
        (void)snprintf(path, path_size, "%s%s%s", dir, separator, name);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd != -1) {
            (void)memcpy(files->last_name, first_name, sizeof(first_name));
            files->last_attempt = attempt;
        }
        if (fd != -1 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

int open_spare() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool save_file_open_dir(SaveFiles* files, const char* dir) {
    files->last_name[0] = '\0';
    files->last_attempt = 0;
    files->spare_fd = -1;
    struct stat info {};
    if (realpath(dir, files->dir) == nullptr || stat(files->dir, &info) == -1) {
        log_message(LOG_ERROR, "cannot use the output directory \"%s\": %s", dir,
                    log_error_text(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        log_message(LOG_ERROR, "the output directory \"%s\" is not a directory", dir);
        return false;
    }
    if (strlen(files->dir) > SAVE_FILE_MAX_DIR_LENGTH) {
        log_message(LOG_ERROR, "the output directory is too long, it can be at most %zu characters",
                    SAVE_FILE_MAX_DIR_LENGTH);
        return false;
    }
    // Found now rather than at the first save, whose client would get the error instead.
    if (access(files->dir, W_OK | X_OK) == -1) {
        log_message(LOG_ERROR, "cannot write to the output directory \"%s\": %s", dir,
                    log_error_text(errno));
        return false;
    }
    return true;
}

bool save_file_reserve(SaveFiles* files) {
    files->spare_fd = open_spare();
    if (files->spare_fd == -1) {
        log_message(LOG_ERROR, "cannot keep a descriptor for saves: %s", log_error_text(errno));
        return false;
    }
    return true;
}

void save_file_release(SaveFiles* files) {
    if (files->spare_fd != -1) {
        close(files->spare_fd);
        files->spare_fd = -1;
    }
}

bool save_file_write(SaveFiles* files, const SimSave* save, char* path, std::size_t path_size) {
    char contents[SAVE_FILE_CONTENTS_SIZE];
    std::size_t length = save_file_format_contents(save, contents, sizeof(contents));
    // The spare's number is the lowest free one now, or one as low, so the file gets a number
    // below the limit however many connections are open.
    save_file_release(files);
    int fd = create_file(files, save, path, path_size);
    bool written = fd != -1 && io_write_text(fd, {contents, length}, IO_WRITE);
    int error = errno;
    if (fd != -1) {
        close(fd);
        if (!written) {
            (void)unlink(path);
        }
    }
    // Taken again at once, before any accept can have the number. Should that fail, the next
    // save is created without it.
    files->spare_fd = open_spare();
    errno = error;
    return written;
}

bool save_file_format_name(const SimSave* save, int attempt, char* out, std::size_t out_size) {
    CivilTime t = civil_time(save->wall_seconds);
    char seconds[24] = "";
    if (save->kind == SIM_SAVE_REPLAY) {
        if (save->seconds == 0) {
            (void)snprintf(seconds, sizeof(seconds), "_all");
        } else {
            (void)snprintf(seconds, sizeof(seconds), "_%" PRId64 "s", save->seconds);
        }
    }
    char suffix[16] = "";
    if (attempt > 1) {
        (void)snprintf(suffix, sizeof(suffix), "-%d", attempt);
    }
    int length = snprintf(out, out_size, "%s_%04d-%02u-%02u_%02ld-%02ld-%02ld%s%s.txt",
                          save->kind == SIM_SAVE_REPLAY ? "replay" : "recording", t.year, t.month,
                          t.day, t.hours, t.minutes, t.seconds, seconds, suffix);
    return length > 0 && static_cast<std::size_t>(length) < out_size;
}

std::size_t save_file_format_contents(const SimSave* save, char* out, std::size_t out_size) {
    CivilTime t = civil_time(save->wall_seconds);
    char date[48];
    (void)snprintf(date, sizeof(date), "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", t.year, t.month,
                   t.day, t.hours, t.minutes, t.seconds);
    int length = 0;
    if (save->kind == SIM_SAVE_RECORDING) {
        length = snprintf(out, out_size,
                          "quorvel-sim recording\n"
                          "saved: %s\n"
                          "length in seconds: %" PRId64 "\n",
                          date, save->length_seconds);
    } else {
        char asked[24] = "all";
        if (save->seconds != 0) {
            (void)snprintf(asked, sizeof(asked), "%" PRId64, save->seconds);
        }
        length = snprintf(out, out_size,
                          "quorvel-sim replay\n"
                          "saved: %s\n"
                          "seconds asked for: %s\n"
                          "seconds in the replay buffer: %" PRId64
                          "\n"
                          "replay restarted: %s\n",
                          date, asked, save->length_seconds, save->restarted ? "yes" : "no");
    }
    if (length < 0) {
        return 0;
    }
    return static_cast<std::size_t>(length) < out_size ? static_cast<std::size_t>(length)
                                                       : out_size - 1;
}
