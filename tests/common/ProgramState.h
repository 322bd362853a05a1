#pragma once
// The program-wide state of Globals.h for tests: a guard gives a test the state
// the program starts with and puts back what was there before when it goes, so
// that nothing one test leaves behind (a port marked open, a half-run exchange,
// a pointer to a port that no longer exists) reaches the next.
#include "Globals.h"

#include <memory>

class ProgramStateGuard {
public:
    ProgramStateGuard() : saved(std::make_unique<Values>()) {
        saved->Take();
        atStart.Put();
    }
    ~ProgramStateGuard() { saved->Put(); }
    ProgramStateGuard(const ProgramStateGuard&) = delete;
    ProgramStateGuard& operator=(const ProgramStateGuard&) = delete;

private:
    struct Values {
        bool portOpen;
        bool updateMode;
        std::uint8_t portIndex;
        std::uint8_t bootState;
        std::array<std::uint8_t, 256> replyBuffer;
        std::uint16_t replyIndex;
        std::uint16_t replyExpected;
        std::uint16_t timeoutTicks;
        bool timedOut;
        std::uint8_t wireKey;
        std::array<std::uint8_t, FirmwareImageSize> firmwareImage;
        SerialIo* sendPort;

        void Take() {
            portOpen = PortOpen;
            updateMode = UpdateMode;
            portIndex = PortIndex;
            bootState = BootState;
            replyBuffer = ReplyBuffer;
            replyIndex = ReplyIndex;
            replyExpected = ReplyExpected;
            timeoutTicks = TimeoutTicks;
            timedOut = TimedOut;
            wireKey = WireKey;
            firmwareImage = FirmwareImage;
            sendPort = SendPort;
        }
        void Put() const {
            PortOpen = portOpen;
            UpdateMode = updateMode;
            PortIndex = portIndex;
            BootState = bootState;
            ReplyBuffer = replyBuffer;
            ReplyIndex = replyIndex;
            ReplyExpected = replyExpected;
            TimeoutTicks = timeoutTicks;
            TimedOut = timedOut;
            WireKey = wireKey;
            FirmwareImage = firmwareImage;
            SendPort = sendPort;
        }
    };

    // Taken before main runs, while the variables still hold their first values.
    static inline const Values atStart = [] {
        Values v;
        v.Take();
        return v;
    }();

    std::unique_ptr<Values> saved; // the firmware image is too large for the stack
};
