#pragma once

// Every message the exporter writes to its log at warning level or above,
// in one table. Operators read these lines and look them up: the README, the
// man page and the operations guide name each one with its fields, and the
// guide's troubleshooting table has a row for each warning. The test beside
// this header holds the docs and the code to the table, so a message added,
// changed or dropped here without its docs fails the suite, and so does a
// message written from anywhere but here.

#include "logger/level.h"

namespace tovo_mg::logger {

// One message: the level its entries are written at, the text that stands
// between the parentheses of the line ("%s" in it is filled in by Msgf), and
// the fields every such entry carries, space-separated in the order the line
// shows them ("error" first, the rest by name). Fields an entry adds only
// sometimes are not listed. Constants only: safe to read from any thread.
struct Message {
  Level level;
  const char* text;
  const char* fields;
};

// The access gate.
inline constexpr Message kForbidden = {Level::kError, "Forbidden", "remoteAddress"};
// An address's second ended with refusals whose lines were left out.
inline constexpr Message kForbiddenLeftOutOfAddress = {
    Level::kError, "Forbidden lines left out", "remoteAddress suppressed"};
// The second in all ended with refusal lines left out.
inline constexpr Message kForbiddenLeftOutInAll = {
    Level::kError, "Forbidden lines left out", "addresses busiest suppressed"};
inline constexpr Message kUnreadableClientAddress = {
    Level::kError, "Error Split Remote Address", "error remoteAddress"};
// A page file that cannot be rendered; "%s" is its path.
inline constexpr Message kPageUnreadable = {Level::kError,
                                            "Error parsing template \"%s\"", "error"};

// The manager's queries.
inline constexpr Message kZonesFailed = {Level::kError, "Failed to get all zones",
                                         "error"};
// An error told by its text alone: a failed query other than the zones', or
// a series that cannot be made (a label value that is not valid UTF-8).
inline constexpr Message kBareError = {Level::kError, "", "error"};
// The metrics handler's errors, one entry for what it was doing and one for
// the error's text.
inline constexpr Message kHandlerError = {Level::kError, "", "metricsHandler"};
inline constexpr Message kListingRefused = {
    Level::kWarn,
    "The manager refused a listing; machines are counted from the plain listing, "
    "which leaves out those of projects",
    "error listing"};
inline constexpr Message kInconsistentList = {
    Level::kWarn, "A paged list ended inconsistent; its entries stay counted as read",
    "command count entries pages"};
inline constexpr Message kRepeatedMachines = {
    Level::kWarn,
    "A list held machines more than once; each counts once, at its first sighting",
    "command disagreeing repeated"};
inline constexpr Message kUnreadablePercent = {
    Level::kWarn,
    "A capacity's percent used cannot be read; its record keeps what it held",
    "entries percentused type zone"};

// A scrape past its time limit.
inline constexpr Message kScrapeAbandoned = {
    Level::kWarn, "Scrape abandoned at its time limit", "elapsed query"};
inline constexpr Message kScrapeAbandonedBeforeLock = {
    Level::kWarn, "Scrape abandoned at its time limit before it got the collector's lock",
    "elapsed"};

// Start-up and the end of serving.
inline constexpr Message kUnusableAllowEntry = {
    Level::kWarn, "--allow-addr entry never matches: not an IP address or CIDR prefix",
    "entry"};
inline constexpr Message kServerShutdown = {Level::kFatal, "unexpected server shutdown",
                                            "error"};

// The table: each message above once.
inline constexpr const Message* kMessages[] = {
    &kForbidden,
    &kForbiddenLeftOutOfAddress,
    &kForbiddenLeftOutInAll,
    &kUnreadableClientAddress,
    &kPageUnreadable,
    &kZonesFailed,
    &kBareError,
    &kHandlerError,
    &kListingRefused,
    &kInconsistentList,
    &kRepeatedMachines,
    &kUnreadablePercent,
    &kScrapeAbandoned,
    &kScrapeAbandonedBeforeLock,
    &kUnusableAllowEntry,
    &kServerShutdown,
};

}  // namespace tovo_mg::logger
