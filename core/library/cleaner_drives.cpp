#include "core/library/cleaner_drives.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace core2 {

namespace fs = std::filesystem;

namespace {

// The tables write a space, a tab, a line end and a backslash in a path as "\ooo" (octal).
std::string unescaped(const std::string& field)
{
    std::string text;
    text.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                text.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

std::size_t depth(const fs::path& path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// An absolute path as the cleaner compares it: lexically normal, without a trailing
// separator; empty when the text is not an absolute path.
fs::path point_of(const std::string& text)
{
    if (text.empty() || text[0] != '/' || text.find('\n') != std::string::npos)
        return {};
    fs::path point = fs::path(text).lexically_normal();
    if (point.has_relative_path() && !point.has_filename())
        point = point.parent_path();
    return point;
}

// "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
std::vector<cleaner_drives::mount> read_mountinfo(const std::string& file)
{
    std::vector<cleaner_drives::mount> mounts;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
        if (words.size() < 7)
            continue;
        std::size_t dash = 6;
        while (dash < words.size() && words[dash] != "-")
            ++dash;
        const fs::path point = point_of(unescaped(words[4]));
        if (point.empty() || dash + 1 >= words.size())
            continue;
        mounts.push_back({point, words[dash + 1]});
    }
    return mounts;
}

// "SOURCE POINT TYPE OPTIONS [DUMP [PASS]]"; swap and other entries without a point are passed.
std::vector<fs::path> read_fstab(const std::string& file)
{
    std::vector<fs::path> points;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string source, point, type;
        if (!(fields >> source >> point >> type) || source[0] == '#' || type == "swap")
            continue;
        const fs::path path = point_of(unescaped(point));
        if (!path.empty() && path != "/")
            points.push_back(path);
    }
    return points;
}

} // namespace

bool is_at_or_below(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end())
            break; // a trailing separator
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

fs::path resolved_path(const fs::path& path)
{
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec || resolved.empty())
        return path.lexically_normal();
    return resolved.lexically_normal();
}

cleaner_drives cleaner_drives::read(const std::string& mountinfo, const std::string& fstab,
                                    const std::vector<std::string>& remembered)
{
    cleaner_drives drives;
    drives.mounted_ = read_mountinfo(mountinfo);
    for (const fs::path& point : read_fstab(fstab))
        drives.expected_.insert(point);
    for (const std::string& text : remembered) {
        const fs::path point = point_of(text);
        if (!point.empty() && point != "/") {
            drives.remembered_.insert(point);
            drives.expected_.insert(point);
        }
    }
    return drives;
}

cleaner_drives::mount cleaner_drives::mounted_at(const fs::path& resolved) const
{
    const mount* found = nullptr;
    std::size_t found_depth = 0;
    for (const mount& m : mounted_) {
        if (!is_at_or_below(resolved, m.point))
            continue;
        const std::size_t d = depth(m.point);
        // A later mount at the same point lies over the earlier one.
        if (!found || d >= found_depth) {
            found = &m;
            found_depth = d;
        }
    }
    return found ? *found : mount{"/", ""};
}

fs::path cleaner_drives::away(const fs::path& resolved) const
{
    const mount now = mounted_at(resolved);
    // An automount point holds nothing of its own: while the file system is not mounted over
    // it, what lies below cannot be judged.
    if (now.type == "autofs")
        return now.point;
    const std::size_t now_depth = depth(now.point);
    for (const fs::path& point : expected_) {
        if (is_at_or_below(resolved, point) && depth(point) > now_depth)
            return point;
    }
    return {};
}

std::vector<std::string> cleaner_drives::parse_remembered(const std::string& text)
{
    std::vector<std::string> points;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            points.push_back(line);
    return points;
}

std::string cleaner_drives::format_remembered(const std::set<fs::path>& points)
{
    std::string text;
    for (const fs::path& point : points) {
        text += point.string();
        text += '\n';
    }
    return text;
}

} // namespace core2
