// Path operations of the URL-scheme launcher, done on the text alone.
//
// '/' is the separator. Nothing here touches the file system: no existence
// check, no symbolic link resolved, no canonicalisation (. and .. stay).
#pragma once

#include <string>

// The text after the last '/', or the whole path when it holds no '/'.
std::string path_last_component(const std::string &path);

// The path with the text after its last '/' replaced by name; the '/' stays.
// A path without '/' becomes name itself.
std::string path_replace_last_component(const std::string &path, const std::string &name);

// The path without its last component and the separators before it. A
// leading root '/' stays: the parent of "/x" and of "/" is "/". The parent
// of a path without '/' is "".
std::string path_parent(const std::string &path);

// name appended to path, with one '/' between them unless path is empty or
// already ends in '/'.
std::string path_join(const std::string &path, const std::string &name);
