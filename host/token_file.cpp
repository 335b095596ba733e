#include "token_file.h"

#include <cctype>

#include "start_file.h"

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
    std::string content;
    if (!ReadStartFile(path, "the token file", true, content, error)) {
        return false;
    }
    token = content.substr(0, content.find('\n'));
    while (!token.empty() && isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
    }
    if (token.empty()) {
        error = "the token file " + path + " holds no token";
        return false;
    }
    return true;
}
