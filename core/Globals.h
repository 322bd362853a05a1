#pragma once
// What the window program shares between its windows: the main window's port
// number and whether the update dialog has the line (whether the port is open
// is asked of the port itself, TForm1::PortOpen). Everything runs on the
// user-interface thread, so nothing is locked. The exchange with a unit is not
// here: each bootloader session owns its state, its image and its port, so
// one process can serve several lines.
//
// The names the program uses are references into one struct, Globals, so
// that the whole state is put back to how the program starts with one
// assignment: Globals = ProgramState{}.
#include <cstdint>

// Each member as the program starts.
struct ProgramState {
    bool UpdateMode = false;    // true exactly while the update dialog is shown from the menu
    std::uint8_t PortIndex = 0; // 0-based port number, 0 is "COM1"
};

inline ProgramState Globals;

inline bool& UpdateMode = Globals.UpdateMode;
inline std::uint8_t& PortIndex = Globals.PortIndex;
