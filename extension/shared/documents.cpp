/*
 * Builds the process's Documents and log paths from the state folder and a container name kept
 * under a mutex.
 */
#include "extension/shared/documents.h"

#include <mutex>

#include "platform/core/pelk_state_dir.h"

namespace pelk::ext {
namespace {

constexpr const char *kLogSubfolder = "/PelkClient/log";

std::mutex g_mutex;
std::string g_container(kAppContainer);

}  // namespace

void set_application_container(std::string_view name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_container = name;
}

std::string application_documents_folder() {
    const std::string state = state_dir();
    if (state.empty()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    return state + "/" + g_container + "/Documents";
}

std::string applicationDocumentsDirectory() {
    const std::string documents = application_documents_folder();
    // An empty result is passed on as it is, because joined with kLogSubfolder it would become an
    // absolute path at the file system root.
    return documents.empty() ? std::string() : documents + kLogSubfolder;
}

}  // namespace pelk::ext
