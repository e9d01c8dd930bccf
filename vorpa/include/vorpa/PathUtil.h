#pragma once
// Text work on paths held as UTF-8 strings, with the platform's separator as the
// only separator, and the path of the running program. A folder path ends in the
// separator by convention, and the functions that return folders keep it.
// (The names say "backslash" for the separator, whatever character it is.)

#include <string>
#include <string_view>

// The folder separator these functions use ('/' on this platform).
char pathSeparator();

// The text up to and including its last separator; the whole text when it ends
// in one; an empty text when it holds none.
std::string directoryOf(std::string_view text);

// Replaces a file path by its folder (directoryOf). False and no change for an
// empty path, a path that already ends in the separator, or one without any.
bool toParentDirectory(std::string& path);

// For a folder path (ending in the separator): the folder above it, so a/b/
// becomes a/. False and no change for an empty path, a path without a trailing
// separator, or a first-level folder.
bool parentOfDirectory(std::string& path);

// True when the path is empty or ends in the separator.
bool endsWithBackslash(std::string_view path);

// The path with one separator appended when it has none at its end; "." and the
// separator for an empty path.
std::string withTrailingBackslash(std::string_view path);

// The path (without its trailing separator when a folder is asked for) exists,
// and is a folder exactly when folder is set. False for an empty path.
bool existsAs(std::string_view path, bool folder);

// The path exists as passed or, failing that, without its trailing separator.
bool pathExists(std::string_view path);

// Looks for name in folder and then in each folder above it, up to the root. A
// name ending in the separator is looked for as a folder, any other as a file.
// On a hit the folder argument becomes the full path found and the result is
// true; otherwise folder may have moved up and the result is false.
bool findUpward(std::string& folder, std::string_view name);

// The full path of the running program's executable; empty when unknown.
std::string modulePathUtf8();

// The same text, copied into the caller's string.
void exePath(std::string& out);

// The full path of the module (program or shared library) holding the address;
// empty when unknown. A library finds its own file with the address of one of
// its functions.
std::string modulePathOfAddress(const void* address);
