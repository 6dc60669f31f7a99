/*
 * Hands a file's lines one by one to a callback from a reused buffer, so the view it gets holds
 * good only during that call.
 */
#include "settings_file.h"

#include "norvex/text.h"

#include <cstdio>
#include <string>

namespace korixsim {

void ReadSettingsFile(const char* variable, const std::function<void(std::string_view)>& line) {
    const std::string path = norvex::EnvironmentVariable(variable);
    if (path.empty()) return;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return;
    char text[512];
    while (std::fgets(text, sizeof text, f) != nullptr)
        line(text);
    std::fclose(f);
}

} // namespace korixsim
