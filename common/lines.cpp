/*
 * Reads files in binary chunks and cuts them into trimmed lines for a callback, carrying an
 * unfinished line and a trailing CR from one chunk to the next. Finish must follow the last Feed,
 * or an unterminated last line is lost. The settings readers wrap the callback with numbering,
 * comment skipping and fault reports, which share one mutex-guarded set of messages.
 */
#include "norvex/lines.h"

#include "norvex/text.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

namespace norvex {

void LineSplitter::Feed(std::string_view piece, const LineHandler& line) {
    while (!piece.empty()) {
        // Pieces "a\r" and "\nb": the first hands over "a" and sets afterCr_, so the LF is dropped
        // here instead of giving an extra empty line.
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
            // Emptied before the handler runs, so a handler that throws leaves no old text to join
            // to later input.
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
    // Trimmed only for this test; the path is opened with its blanks.
    if (Trim(path).empty()) return false;
    return ForEachLine(path, line);
}

bool ReportOnce(const std::string& message) {
    // Kept until the process ends: a library thread may report while statics are destroyed.
    static auto* mutex = new std::mutex;
    static auto* reported = new std::set<std::string>;
    std::lock_guard lock(*mutex);
    // The lock is held through the write, so a message is marked and printed before another thread
    // can report.
    if (!reported->insert(message).second) return false;
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(stderr); // a C runtime may buffer it when it is no console
    return true;
}

bool ForEachSettingIn(const char* variable, const CheckedLineHandler& line) {
    const std::string path = EnvironmentVariable(variable);
    if (Trim(path).empty()) return false;
    return ForEachSettingInFile(variable, path, line);
}

bool ForEachSettingInFile(const std::string& label, const std::string& path,
                          const CheckedLineHandler& line) {
    unsigned number = 0;
    const bool read = ForEachLine(path, [&](std::string_view text) {
        ++number;
        if (text.empty() || text.front() == '#' || text.front() == ';') return;
        const std::string why = line(text, number);
        if (!why.empty())
            ReportOnce(label + ": ignoring \"" + std::string(text) + "\" (" + path + " line " +
                       std::to_string(number) + ": " + why + ")");
    });
    if (!read) ReportOnce(label + ": cannot read \"" + path + "\"");
    return read;
}

} // namespace norvex
