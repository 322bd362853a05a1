#pragma once
// f20-sim --events: each event as a line of JSON, flushed at once, so that a harness reading
// the file sees it as it happens.
#include "sim/unit/UnitSim.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace f20sim {

class EventsFile {
public:
    // Creates or empties `path`; throws SimError naming it and the reason. A write that
    // fails later is reported once through `log`, and no more events are written.
    EventsFile(const std::string& path, std::function<void(std::string_view)> log);
    ~EventsFile();
    EventsFile(const EventsFile&) = delete;
    EventsFile& operator=(const EventsFile&) = delete;

    void Write(const SimEvent& event);
    // Closes the file; a failure throws SimError.
    void Close();

private:
    void Failed(const char* doing, int error);

    std::string path;
    std::function<void(std::string_view)> log;
    std::FILE* file = nullptr;
    bool failed = false;
};

} // namespace f20sim
