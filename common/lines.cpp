#include "norvex/lines.h"

#include "norvex/text.h"

#include <cstdio>
#include <memory>

namespace norvex {

void LineSplitter::Feed(std::string_view piece, const LineHandler& line) {
    while (!piece.empty()) {
        if (afterCr_ && piece.front() == '\n') {
            piece.remove_prefix(1);
            afterCr_ = false;
            continue;
        }
        afterCr_ = false;
        const std::size_t end = piece.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            partial_.append(piece);
            return;
        }
        if (partial_.empty()) {
            line(Trim(piece.substr(0, end)));
        } else {
            partial_.append(piece.substr(0, end));
            const std::string whole = std::move(partial_);
            partial_.clear();
            line(Trim(whole));
        }
        afterCr_ = piece[end] == '\r';
        piece.remove_prefix(end + 1);
    }
}

void LineSplitter::Finish(const LineHandler& line) {
    if (!partial_.empty()) {
        const std::string whole = std::move(partial_);
        partial_.clear();
        line(Trim(whole));
    }
    afterCr_ = false;
}

bool ForEachLine(const std::string& path, const LineHandler& line) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    if (!file) return false;
    LineSplitter splitter;
    char buffer[4096];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n == 0) break;
        splitter.Feed(std::string_view(buffer, n), line);
    }
    splitter.Finish(line);
    return true;
}

bool ForEachLineOfFileIn(const char* variable, const LineHandler& line) {
    const std::string path = EnvironmentVariable(variable);
    if (Trim(path).empty()) return false;
    return ForEachLine(path, line);
}

} // namespace norvex
