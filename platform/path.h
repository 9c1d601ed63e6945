// Paths as text: pure functions over strings, the same on every system whose
// paths are separated by "/".
#pragma once

#include <string>

namespace talven::platform {

// "a/b/c" -> "a/b"; "/c" -> "/"; "c" -> ".".
std::string parentDirectory(const std::string& path);
std::string lastPathComponent(const std::string& path);
std::string appendPathComponent(const std::string& directory, const std::string& name);
// "a/b//" -> "a/b"; "/" stays "/". A directory named with a trailing
// separator is opened through a final link even where links are refused.
std::string withoutTrailingSeparators(const std::string& path);
// Removes "." and ".." components, repeated and trailing separators, as a
// standardised file location does. The path must be absolute.
std::string standardizedAbsolutePath(const std::string& path);
bool isAbsolutePath(const std::string& path);

}  // namespace talven::platform
