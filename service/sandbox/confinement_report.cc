/*
 * Turns the child's confinement result into the bytes of its `ready` frame and back. Both
 * directions go through the same fields in the same order and widths, so a change to one needs the
 * same change in the other and in `ready_payload_bytes`.
 */
#include "service/sandbox/confinement_report.h"

#include <cstdint>

#include "service/wire/network_channel.h"

namespace service {

std::string encoded_report(const ConfinementResult& confined) {
  std::string payload;
  append_value<std::uint8_t>(
      payload, static_cast<std::uint8_t>(confined.identity_kept_at));
  append_value<std::int32_t>(payload, confined.identity_error);
  append_value<std::uint32_t>(payload, confined.id);
  append_value<std::uint8_t>(payload,
                             static_cast<std::uint8_t>(confined.landlock.abi));
  append_value<std::uint8_t>(
      payload, static_cast<std::uint8_t>(confined.landlock.outcome));
  append_value<std::uint8_t>(payload, confined.dumpable ? 1 : 0);
  return payload;
}

std::optional<ConfinementResult> decoded_report(std::string_view payload) {
  const auto step = take_value<std::uint8_t>(payload);
  const auto error = take_value<std::int32_t>(payload);
  const auto id = take_value<std::uint32_t>(payload);
  const auto abi = take_value<std::uint8_t>(payload);
  const auto outcome = take_value<std::uint8_t>(payload);
  const auto dumpable = take_value<std::uint8_t>(payload);
  // Checked before the casts below: an outcome of 3, past `failed` (2), or a thirteenth byte
  // refuses the whole payload. An enumerator added after either bound is refused until that bound
  // moves.
  if (!step || !error || !id || !abi || !outcome || !dumpable ||
      !payload.empty() ||
      *step > static_cast<std::uint8_t>(ConfinementStep::no_free_id) ||
      *outcome > static_cast<std::uint8_t>(LandlockOutcome::failed) ||
      *dumpable > 1)
    return std::nullopt;
  ConfinementResult report;
  report.identity_kept_at = static_cast<ConfinementStep>(*step);
  // The errno and the id are taken as sent, with no range check.
  report.identity_error = *error;
  report.id = *id;
  report.landlock.abi = *abi;
  report.landlock.outcome = static_cast<LandlockOutcome>(*outcome);
  report.dumpable = *dumpable == 1;
  return report;
}

}  // namespace service
