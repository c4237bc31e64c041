#pragma once
#include <string>

namespace client {

// Identity of this start and the flag files through which a background copy reports its outcome.
inline std::string _instanceUid;
inline std::string _successFile;
inline std::string _errorFile;

// Names this start, settles the outgoing proxy and makes the service connector ready (or, in the
// background copy, restores it from the handoff). Run once per process by every command's action.
void sessionStartup(const std::string& firstArgument);

// A random version 4 UUID in canonical lower-case form.
std::string newUuid();

// Removes both flag files, ignoring errors.
void cleanupFileFlags();

}  // namespace client
