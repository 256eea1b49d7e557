/*
 * Every operation finds the path's last '/' with rfind and works on the text around it;
 * path_replace_last_component keeps that '/' and hands the rest to path_join.
 */
#include "path_text.h"

std::string path_last_component(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string path_replace_last_component(const std::string &path, const std::string &name) {
    const std::string::size_type slash = path.rfind('/');
    const std::string kept = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return path_join(kept, name);
}

std::string path_parent(const std::string &path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // Steps back over repeated separators: for "/a//b" the last '/' is at 3, end stops at 2, and
    // the result is "/a".
    std::string::size_type end = slash;
    while (end > 0 && path[end - 1] == '/')
        --end;
    // Only separators before the last component: that is the root.
    return end == 0 ? std::string("/") : path.substr(0, end);
}

std::string path_join(const std::string &path, const std::string &name) {
    if (path.empty() || path.back() == '/')
        return path + name;
    return path + "/" + name;
}
