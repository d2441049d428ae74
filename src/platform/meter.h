// The link meter: what the library's work costs on the link, counted where every
// transfer passes (velk_meter in velk.h is its face to applications).
//
// Every link a factory makes is wrapped in a MeteredLink when it is opened, beneath any
// decorator put on it later (the undo journal), so the journal's own reads are counted;
// the host's own driver is counted in the registry. The NAND work comes from the
// simulated player that the last simulator link was made for, as a difference from what
// it had done when the meter began; behind any other link it is unknown. Attaching a
// link begins the meter afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/platform.h"
#include "velk/velk.h"

namespace velk::sim {
class Player;
}

namespace velk::platform {

// One transfer as the link reported it: count bytes moved, ok its success.
void MeterWrite(int pipe, std::span<const std::uint8_t> data, std::uint32_t count, bool ok);
void MeterRead(int pipe, std::uint32_t count, bool ok);
void MeterPause();

// A link that counts what passes through it.
std::unique_ptr<Link> MeteredLink(std::unique_ptr<Link> inner);

// The simulated player whose NAND work the meter reports from now on.
void MeterPlayer(const std::shared_ptr<sim::Player>& player);

// Zero counts; forgets the player too when forget_player (a new attach).
void ResetMeter(bool forget_player);

velk_meter ReadMeter();

double LeastTime(int speed, double link_bytes, double page_programs, double page_reads,
                 double erases);

}  // namespace velk::platform
