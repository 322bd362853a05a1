#pragma once
// One end of a serial line, raw at 115200 8N1 (all 8 bits, no echo, no line editing) and
// non-blocking: a pseudo-terminal of its own, whose far end another program opens as its serial
// port, or a serial device. f20-sim plays the unit on it, and so do the tests that play the
// unit themselves. Failures throw SimError, naming the device and the reason.
#include <string>

namespace f20sim {

class Line {
public:
    Line() = default; // closed
    ~Line();
    Line(Line&& other) noexcept;
    Line& operator=(Line&& other) noexcept;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // A new pseudo-terminal: Fd() is its master, Path() the far end (e.g. /dev/pts/5). The far
    // end is raw from the start, so nothing written before it is opened gets echoed or
    // rewritten; its settings stay with the pseudo-terminal. It is not kept open: the program
    // refuses a port that another process holds.
    static Line CreatePty();
    // The serial device at `path` (a pseudo-terminal's far end will do).
    static Line OpenDevice(const std::string& path);

    bool IsOpen() const { return fd >= 0; }
    int Fd() const { return fd; }
    const std::string& Path() const { return path; }
    bool IsOwnPty() const { return ownPty; }
    // Makes linkPath a symbolic link to Path() for as long as the line is open, as a USB
    // adapter's device name is there only while it is plugged in: a program that looks for the
    // port again at that name after the line closed finds nothing, never a later
    // pseudo-terminal that got the same number. An old symbolic link there is replaced; anything
    // else there is a SimError.
    void LinkAt(const std::string& linkPath);
    // Removes the link first, so that nobody opens the name between the two.
    void Close();

    // Bytes the far end has not read yet. Only known for a pseudo-terminal of our own, through
    // a moment's look at its far end (the master does not tell); 0 otherwise.
    int UnreadByFarEnd() const;

private:
    Line(int fd, std::string path, bool ownPty);

    int fd = -1;
    std::string path;
    bool ownPty = false;
    std::string link; // LinkAt's; empty when none
};

// Standard streams that are closed get /dev/null, so that a line's descriptor never takes the
// place of one of them.
void EnsureStandardStreams();

} // namespace f20sim
