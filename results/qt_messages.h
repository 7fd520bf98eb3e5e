#pragma once

// Qt's own messages ("QPainter::begin: Paint device returned engine == 0") name the
// library's internals, not the user's files, and no user can act on them: they are kept
// off standard error. A failure that matters is found by the code that called Qt and said
// in vantrel's words, naming the output it spoils.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// Installs, once, the handler that holds Qt's debug, information, warning and critical
/// messages in memory (the latest kHeldQtMessages) instead of printing them. A fatal
/// message, after which Qt ends the program, is printed as "PROGRAM: the Qt library
/// stopped: MESSAGE". `program` is the name the first call gives.
void holdQtMessages(std::string_view program);

/// The messages held, oldest first.
std::vector<std::string> heldQtMessages();

inline constexpr std::size_t kHeldQtMessages = 100;

}  // namespace vantrel
