// What the child says of its confinement in its `ready` frame: whether it
// took an identity of its own (and which), what Landlock gave it, whether
// it stayed dumpable. The installer keeps it for the run's diagnostics and
// the tests; it decides nothing on it (a lying child could say anything).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/sandbox/child_confinement.h"

namespace service {

// u8 step the identity was kept at, i32 its errno, u32 id, u8 Landlock's
// ABI, u8 its outcome, u8 dumpable.
inline constexpr std::size_t ready_payload_bytes = 1 + 4 + 4 + 1 + 1 + 1;

std::string encoded_report(const ConfinementResult& confined);
// Nothing when the payload breaks the frame's rules.
std::optional<ConfinementResult> decoded_report(std::string_view payload);

}  // namespace service
