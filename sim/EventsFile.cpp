/*
 * Writes events to a file as JSON lines, flushing each one; the first failed write sets `failed`,
 * after which Write does nothing, and Close, or else the destructor, releases the handle.
 */
#include "sim/EventsFile.h"

#include "sim/unit/SimError.h"

#include <cerrno>
#include <cstring>

namespace f20sim {

EventsFile::EventsFile(const std::string& path, std::function<void(std::string_view)> log)
    : path(path), log(std::move(log)), file(std::fopen(path.c_str(), "w")) {
    if (!file)
        throw SimError("cannot write events file " + path + ": " + std::strerror(errno));
}

EventsFile::~EventsFile() {
    if (file)
        std::fclose(file);
}

void EventsFile::Failed(const char* doing, int error) {
    failed = true;
    if (log)
        log(std::string("cannot ") + doing + " events file " + path + ": " + std::strerror(error) +
            "; no more events are written");
}

void EventsFile::Write(const SimEvent& event) {
    if (failed || !file)
        return;
    const std::string line = EventJson(event) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fflush(file) != 0)
        Failed("write", errno);
}

void EventsFile::Close() {
    if (!file)
        return;
    const int result = std::fclose(file);
    // The handle is gone even when fclose fails, so it is cleared before the throw; the destructor
    // would otherwise close it twice.
    file = nullptr;
    if (result != 0 && !failed)
        throw SimError("cannot write events file " + path + ": " + std::strerror(errno));
}

} // namespace f20sim
