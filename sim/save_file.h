// quorvel-sim's saved files: the output folder, their names and contents, creating and writing
// them, and the descriptor kept free so that a save never fails for want of one.
#pragma once

#include <limits.h>

#include <cstddef>

#include "sim.h"

/// Room for a saved file's name: "replay_YYYY-MM-DD_HH-MM-SS_<seconds>s-<attempt>.txt".
inline constexpr std::size_t SAVE_FILE_NAME_SIZE = 64;
/// Room for a saved file's contents.
inline constexpr std::size_t SAVE_FILE_CONTENTS_SIZE = 512;
/// The longest output folder, once resolved; keeps every reply path within the client's limit.
inline constexpr std::size_t SAVE_FILE_MAX_DIR_LENGTH = 1024;

/// Saves that would take the same name get the suffixes -2, -3 and so on; past this many a
/// save fails with EEXIST, as the folder is then full of names nobody else should be using.
inline constexpr int SAVE_FILE_MAX_ATTEMPTS = 1000000;

/// Where saves go, and what the next one needs.
struct SaveFiles {
    char dir[PATH_MAX];  // the output folder, resolved
    // The name the last save would have had on its first attempt, and the attempt it took: a
    // save with the same name starts after it instead of trying every taken name again.
    char last_name[SAVE_FILE_NAME_SIZE];
    int last_attempt;
    int spare_fd;  // held open so that its number is free for the next save; -1 if none
};

/// Resolves the output folder `dir` into `files->dir` and checks that saves can be written
/// there. Logs why not and returns false when they can't.
bool save_file_open_dir(SaveFiles* files, const char* dir);

/// Takes the spare descriptor that each save is created on. Logs why and returns false when
/// it can't be had.
bool save_file_reserve(SaveFiles* files);

/// Gives the spare descriptor back, for good.
void save_file_release(SaveFiles* files);

/// Creates the file of `save` under a name that no file has yet, writes its contents and puts
/// its path in `path`. The spare descriptor is let go just before the file is created and taken
/// again once it is closed. Returns false with errno set when it could not be written whole; the
/// file is then removed.
bool save_file_write(SaveFiles* files, const SimSave* save, char* path, std::size_t path_size);

/// Writes the file name of `save` into `out`: the kind, the UTC date and time, a replay's
/// seconds, and "-<attempt>" for attempts after the first. Returns false if it doesn't fit.
bool save_file_format_name(const SimSave* save, int attempt, char* out, std::size_t out_size);

/// Writes the text that a saved file holds into `out`. Returns its length.
std::size_t save_file_format_contents(const SimSave* save, char* out, std::size_t out_size);
