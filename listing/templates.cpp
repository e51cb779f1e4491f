#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "listing/listing.hpp"

namespace {

struct file_closer {
    void operator()(FILE* file) const { fclose(file); }
};
struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// True when dir holds a regular file named like a template, as its
// directory entries report it.
bool holds_template(const std::string& dir) {
    unique_dir stream(opendir(dir.c_str()));
    if (!stream) return false;
    while (const dirent* entry = readdir(stream.get()))
        if (listing_is_template_entry(entry->d_type, entry->d_name)) return true;
    return false;
}

// The same answer for the directory being listed, as its listing found it
// while reading its entries, when the search starts in that very directory.
// A large directory is then read once per listing instead of twice.
bool holds_template(const std::string& dir, const listed_directory& listed) {
    struct stat status;
    if (stat(dir.c_str(), &status) != 0 || status.st_dev != listed.status.st_dev ||
        status.st_ino != listed.status.st_ino)
        return holds_template(dir);
    return listed.holds_template;
}

}  // namespace

bool listing_is_template_entry(unsigned char d_type, const char* name) {
    return d_type == DT_REG &&
           (strcmp(name, TEMPLATE_HEADER_NAME) == 0 || strcmp(name, TEMPLATE_ENTRY_NAME) == 0 ||
            strcmp(name, TEMPLATE_FOOTER_NAME) == 0);
}

listing_templates find_templates(const char* uri, const listed_directory* listed) {
    std::string path(uri);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    bool first = true;
    while (!path.empty()) {
        bool holds = first && listed != nullptr ? holds_template(path, *listed)
                                                : holds_template(path);
        first = false;
        if (holds) {
            return listing_templates{
                load_template(path.c_str(), TEMPLATE_HEADER_NAME, listing_default_header),
                load_template(path.c_str(), TEMPLATE_ENTRY_NAME, listing_default_entry),
                load_template(path.c_str(), TEMPLATE_FOOTER_NAME, listing_default_footer)};
        }
        size_t slash = path.rfind('/');
        if (path.size() < 2 || slash == std::string::npos)
            path.clear();
        else
            path.resize(slash == 0 ? 1 : slash);
    }
    return listing_templates{listing_default_header, listing_default_entry,
                             listing_default_footer};
}

std::string load_template(const char* dir, const char* name, const char* fallback) {
    if (dir == nullptr) return fallback;
    std::string path(dir);
    if (path != "/") path += '/';
    path += name;
    std::optional<std::string> text = slurp_file(path.c_str());
    return text ? std::move(*text) : std::string(fallback);
}

std::optional<std::string> slurp_file(const char* path) {
    // Opened without blocking: a FIFO named like a template must not hold
    // the listing. Only a regular file counts as a template.
    unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat status;
    if (fstat(fd.get(), &status) == -1 || !S_ISREG(status.st_mode)) return std::nullopt;
    unique_file file(fdopen(fd.get(), "r"));
    if (!file) return std::nullopt;
    (void)fd.release();  // the stream owns it now
    if (fseek(file.get(), 0, SEEK_END) != 0) return std::nullopt;
    long size = ftell(file.get());
    if (size < 0 || fseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;

    std::string text;
    try {
        text.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    size_t got = fread(text.data(), 1, text.size(), file.get());
    if (got != text.size()) {
        if (feof(file.get()))
            warn("Reached end of file %s prematurely", path);
        else if (ferror(file.get()))
            warn("Error while reading file %s", path);
        return std::nullopt;
    }
    // The text ends at its first NUL byte.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    std::string scratch;
    replace_all(text, placeholder, value, scratch);
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value,
                 std::string& scratch) {
    size_t at = text.find(placeholder);
    if (at == std::string::npos) return;
    // Built in one pass into scratch, which trades places with text: both
    // keep their capacity for the next call.
    scratch.clear();
    size_t copied = 0;
    for (; at != std::string::npos; at = text.find(placeholder, at + placeholder.size())) {
        scratch.append(text, copied, at - copied);
        scratch.append(value);
        copied = at + placeholder.size();
    }
    scratch.append(text, copied, std::string::npos);
    text.swap(scratch);
}
