// Install states and modes of a workspace, stored in its runtime state. The
// stored "ready" and "not_started" are never trusted: the disk decides.
#pragma once

#include <string>
#include <string_view>

#include "internal/state/state.h"

namespace api {

inline constexpr const char* kInstallNotStarted = "not_started";
inline constexpr const char* kInstallingAuto = "installing_auto";
inline constexpr const char* kInstallingManual = "installing_manual";
inline constexpr const char* kInstallReady = "ready";

// The effective state of a snapshot (as runtimeSnapshot returns it): the two
// installing states as stored, anything else "ready" with a disk and
// "not_started" without.
std::string normalizeInstallState(const state::RuntimeState& snapshot);
// True for "installing_auto" and "installing_manual".
bool isWorkspaceInstallationLocked(std::string_view installState);
// "auto" or "manual" when the trimmed text is exactly one of them, else "".
std::string normalizeInstallMode(std::string_view mode);

}  // namespace api
