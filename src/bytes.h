// Scanning a byte range: the one search for a byte (a newline, a quote, a backslash) that the
// JSON reader, the reply judge and the reply's receive loop share.
#pragma once

/// Returns the first `byte` in [p, end), or `end` when there is none. Reads only that range.
const char* bytes_find(const char* p, const char* end, char byte);
