// Commands for the scripted demo session (scripts/demo.py): they only report, and touch no game code.
#include "game.hpp"

namespace
{
// mark <text>: reports "mark: <text>", so that a session can tell which of its steps each report came from.
GameCommand mark("mark", 1, [](const GameArgs& a) { Report("mark", "%s", a[0].c_str()); });
} // namespace
