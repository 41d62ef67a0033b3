#include "sdk/tunnel/hostnet/hostnet_names.h"

#include <cstring>
#include <string>

#include "sdk/core/log/ddm_log.h"

namespace {

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
}

// Why a name is refused, or nullptr when it is good.
const char *refusal(const char *name) {
    if (name == nullptr) {
        return "name is NULL";
    }
    const size_t len = strnlen(name, HOSTNET_NAME_MAX + 1);
    if (len == 0) {
        return "name is empty";
    }
    if (len > HOSTNET_NAME_MAX) {
        return "name is longer than 15 characters";
    }
    if (name[0] == '-') {
        return "name starts with '-'";
    }
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return "name is . or ..";
    }
    for (size_t i = 0; i < len; ++i) {
        if (!name_char(name[i])) {
            return "name has a character outside A-Z a-z 0-9 _ . : -";
        }
    }
    return nullptr;
}

// The refused name as it may appear in a log line: at most 32 characters,
// anything outside printable ASCII or a quote shown as '?'.
std::string shown(const char *name) {
    if (name == nullptr) {
        return "";
    }
    std::string out;
    for (size_t i = 0; i < 32 && name[i] != '\0'; ++i) {
        const char c = name[i];
        out.push_back(c >= 0x20 && c < 0x7F && c != '"' ? c : '?');
    }
    return out;
}

}  // namespace

bool HOSTNET_Name_IsValid(const char *name) {
    return refusal(name) == nullptr;
}

bool HOSTNET_Name_Check(uint32_t module, const char *what, const char *name) {
    const char *why = refusal(name);
    if (why == nullptr) {
        return true;
    }
    DDM_Log_File(module, DDM_LOG_ERROR, "[%lu][%s refused][reason:%s, name \"%s\"]", DDM_LOG_TAG,
                 what, why, shown(name).c_str());
    return false;
}
