// The acquisition log.
#include "input_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace podbench {

namespace {

// Keeps the last two digits and pads with a zero: 2024 becomes "24" and 5 becomes "05".
std::string TwoDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02d", value % 100);
    return text;
}

#ifdef _WIN32
std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the size includes the terminator, so 1 means empty text and 0 means that the
    // conversion failed; both give an empty string.
    if (size <= 1) return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    // Drops the terminator that the conversion wrote: "AB" is converted as three bytes and cut to
    // two.
    result.resize(static_cast<std::size_t>(size - 1));
    return result;
}
#endif

// Going through u8string makes the path class read the bytes as UTF-8; a plain string would be
// read in the system's code page on Windows.
std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines,
                std::ios::openmode mode, std::string& error) {
    // Streams need not set errno, so a value left from earlier could otherwise be reported as the
    // reason. If it is still 0 after a failure, EIO stands in.
    errno = 0;
    // Binary mode keeps the "\r\n" below as written; text mode on Windows would turn it into
    // "\r\r\n".
    std::ofstream file(PathOf(path), mode | std::ios::binary);
    if (file) {
        for (const auto& line : lines)
            file << line << "\r\n";
        // Flushed before the test, since a full disk may show only when the buffer is written out.
        file.flush();
        if (file) return true;
    }
    error = std::strerror(errno != 0 ? errno : EIO);
    return false;
}

} // namespace

TStamp NowStamp() {
#ifdef _WIN32
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
#else
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The C library counts years from 1900 and months from 0; TStamp holds the calendar values.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
#endif
}

std::string LogFileName(const TStamp& stamp) {
    return "Log" + TwoDigits(stamp.Year) + TwoDigits(stamp.Month) + TwoDigits(stamp.Day) + ".CSV";
}

std::string FormatLogTime(const TStamp& stamp) {
#ifdef _WIN32
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(stamp.Year);
    time.wMonth = static_cast<WORD>(stamp.Month);
    time.wDay = static_cast<WORD>(stamp.Day);
    time.wHour = static_cast<WORD>(stamp.Hour);
    time.wMinute = static_cast<WORD>(stamp.Minute);
    time.wSecond = static_cast<WORD>(stamp.Second);
    // Zeroed, so a format call that fails leaves empty text rather than random characters.
    wchar_t date[128] = {};
    wchar_t clock[128] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, 128);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &time, nullptr, clock, 128);
    return Utf8(date) + " " + Utf8(clock);
#else
    std::tm local{};
    local.tm_year = stamp.Year - 1900;
    local.tm_mon = stamp.Month - 1;
    local.tm_mday = stamp.Day;
    local.tm_hour = stamp.Hour;
    local.tm_min = stamp.Minute;
    local.tm_sec = stamp.Second;
    local.tm_isdst = -1;
    char text[128];
    const std::size_t size = std::strftime(text, sizeof(text), "%x %X", &local);
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the string
    // is built from the returned size.
    return std::string(text, size);
#endif
}

// For 0x010002 the first column (channel 16) and the eighteenth (channel 1) are 1 and the other 22
// are 0.
std::string LogLine(const std::string& timeText, std::uint32_t image) {
    std::string line = timeText;
    for (int shift : {16, 8, 0}) {
        for (int bit = 0; bit < 8; ++bit)
            line += ((image >> (shift + bit)) & 1) != 0 ? ",1" : ",0";
    }
    return line;
}

bool SaveLogFile(const std::string& path, const std::vector<std::string>& lines,
                 std::string& error) {
    return WriteLines(path, lines, std::ios::out | std::ios::trunc, error);
}

bool AppendLogLine(const std::string& path, const std::string& line, std::string& error) {
    return WriteLines(path, {line}, std::ios::out | std::ios::app, error);
}

TInputLog::TOutcome TInputLog::Take(const TPollResult& poll, const TStamp& stamp) {
    if (!poll.Answered) {
        // Misses one to three give ocMissed. The count stays up after ocLinkLost until an answer
        // or ResetFailures clears it.
        return ++pollFailures_ > kMaxPollFailures ? TOutcome::ocLinkLost : TOutcome::ocMissed;
    }
    pollFailures_ = 0;
    // Answers are compared as text. An ill-formed one still clears the misses above, but it is not
    // remembered, so the next good answer is compared with the last logged one.
    if (poll.Answer == lastInputs_ || !poll.Image) return TOutcome::ocUnchanged;
    lines_.push_back(LogLine(FormatLogTime(stamp), *poll.Image));
    image_ = *poll.Image;
    lastInputs_ = poll.Answer;
    return TOutcome::ocLogged;
}

} // namespace podbench
