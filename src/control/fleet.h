// The registry of a hosted check fleet in the control database: check
// servers grouped into pools and regions (Server), their latest statistics,
// the short-lived capacity reservations through which a check is admitted
// into a region (AdmitPlacement), the fleet-wide placement setting and the
// census of the source names tenants use. A hosted fleet component calls
// these; the self-hosted daemon only migrates the tables, which stay empty.
//
//   std::string token = control::RegisterServer(c, {"fra-1", "main", "eu-fra", "hetzner", "", 40}, now);
//   std::optional<control::Server> s = control::ServerByToken(c, token);
//   control::PlacementVerdict v = control::AdmitPlacement(c, request, now);
//   if (!v.Admitted && v.OverShare) ...  // refused for the free-tier share alone
//
// Registration and admission lock the `servers` rows involved in ascending
// ID order inside their transaction, so concurrent admissions into one
// region see each other's reservations.
//
// Thread-safety: as Control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "valid/record.h"

namespace vn::control {

class Control;

// "control: region must match the reserved pattern (eu-fra, us-iad, ap-sin)"
extern const base::Error ErrRegionPattern;
// "control: every server in a region shares one provider"
extern const base::Error ErrRegionProvider;
// "control: a tenant already holds a source by that region name"
extern const base::Error ErrRegionHeldBySource;
// "control: a server with that id already exists"
extern const base::Error ErrServerExists;
// "control: unknown server"
extern const base::Error ErrUnknownServer;
// "control: status must be active, draining or retired"
extern const base::Error ErrServerStatus;

// A fleet server as listed; the token digest never leaves the table.
struct Server {
  std::string ID;
  std::string Pool;
  std::string Region;
  std::string Provider;
  std::string ASN;             // free text; left out of JSON when empty
  std::int64_t CapacitySlots = 0;
  std::int64_t ObservedSlots = 0;
  std::string Status;          // "active", "draining" or "retired"
  std::string Version;         // left out of JSON when empty
  std::string AgentVersion;    // left out of JSON when empty
  std::string AgentCommit;     // left out of JSON when empty
  std::int64_t LastSeen = 0;   // Unix seconds
  std::int64_t CreatedAt = 0;  // Unix seconds

  static const valid::Fields<Server>& Describe();
};

// What a registrar supplies.
struct ServerSpec {
  std::string ID;
  std::string Pool;
  std::string Region;
  std::string Provider;
  std::string ASN;
  std::int64_t CapacitySlots = 0;
};

// A heartbeat's optional fields; an absent one leaves its column.
struct ServerTouch {
  std::optional<std::string> Version;
  std::optional<std::int64_t> ObservedSlots;
  std::optional<std::string> AgentVersion;
  std::optional<std::string> AgentCommit;
};

// A check asking for room in one pool and region.
struct PlacementRequest {
  std::string TenantID;
  std::string Project;
  std::string Check;
  std::string Pool;
  std::string Region;
  double Cost = 0;          // slots the check needs in the region
  bool FreeTier = false;    // counts against the free-tier share
  double Share = 1;         // fraction of capacity free-tier work may fill; 1 or more: no limit
  double Intended = 0;      // further slots the caller counts as in use
  double IntendedFree = 0;  // the free-tier part of Intended
};

// The answer of an admission; every figure 0 when the region has no active
// server.
struct PlacementVerdict {
  bool Admitted = false;
  std::int64_t Members = 0;  // active servers in the pool and region
  double Capacity = 0;       // their summed capacity slots
  double Used = 0;
  double FreeUsed = 0;
  double ShareSlots = 0;
  bool OverShare = false;    // refused for the free-tier share alone
  bool operator==(const PlacementVerdict&) const = default;
};

// A live reservation of a tenant.
struct PlacementReservation {
  std::string Project;
  std::string Check;
  std::string Region;
  double Cost = 0;
  bool operator==(const PlacementReservation&) const = default;
};

// How single-placement checks are placed across the fleet.
struct PlacementSetting {
  std::string Strategy = "spread";
  std::string Pool;            // only with the strategy "pool"
  std::string UpdatedBy;       // not in the JSON
  std::int64_t UpdatedAt = 0;  // not in the JSON
};

// A source name a tenant uses.
struct CensusSource {
  std::string Project;
  std::string Name;
};

// One census row.
struct CensusEntry {
  std::string TenantID;
  std::string Project;
  std::string Name;
  std::int64_t FirstSeen = 0;
  std::int64_t LastSeen = 0;
  bool operator==(const CensusEntry&) const = default;
};

// How long a reservation counts against other admissions, in seconds.
inline constexpr std::int64_t kReservationLiveSeconds = 60;

// Registers a server "active" and answers its token ("vnf_" + 48 hex),
// shown once. Throws ErrRegionPattern, ErrRegionProvider,
// ErrRegionHeldBySource, ErrServerExists or the storage error.
std::string RegisterServer(Control& c, const ServerSpec& spec, std::int64_t now);
// The server holding `token`; nullopt for none, a retired one, or a failed
// read.
std::optional<Server> ServerByToken(Control& c, const std::string& token);
// Stamps last_seen and the present fields. Throws ErrUnknownServer or the
// storage error.
void TouchServer(Control& c, const std::string& id, const ServerTouch& touch, std::int64_t now);
// Throws ErrServerStatus, ErrUnknownServer or the storage error.
void SetServerStatus(Control& c, const std::string& id, const std::string& status);
// Every server by pool, region, ID. Throws the storage error.
std::vector<Server> Servers(Control& c);
// The distinct regions of the pool's active servers, ascending. Throws the
// storage error.
std::vector<std::string> Regions(Control& c, const std::string& pool);
// Keeps the latest statistics document of the server, unparsed. Throws the
// storage error.
void RecordServerStats(Control& c, const std::string& id, const std::string& stats, std::int64_t now);
// The document and when it was reported; nullopt when none or the read
// fails.
std::optional<std::pair<std::string, std::int64_t>> ServerStats(Control& c, const std::string& id);
// Admits the check into the region when capacity (and for free-tier work
// the share) has room, replacing its reservation there. A refusal is no
// error. Throws the storage error.
PlacementVerdict AdmitPlacement(Control& c, const PlacementRequest& req, std::int64_t now);
// Deletes the check's reservations in every region not in `keep`, one
// statement per region, outside a transaction. Throws the first failure.
void ReleasePlacementReservations(Control& c, const std::string& tenant_id, const std::string& project,
                                  const std::string& check, const std::vector<std::string>& keep);
// Deletes every reservation of the tenant. Throws the storage error.
void ClearPlacementReservations(Control& c, const std::string& tenant_id);
// The distinct names of the project's checks holding a reservation of any
// age. Throws the storage error.
std::vector<std::string> PlacementReservationChecks(Control& c, const std::string& tenant_id,
                                                    const std::string& project);
// The tenant's live reservations. Throws the storage error.
std::vector<PlacementReservation> TenantPlacementReservations(Control& c, const std::string& tenant_id,
                                                              std::int64_t now);
// The placement setting; "spread" when none was saved. Throws the read or
// decoding error.
PlacementSetting FleetPlacement(Control& c);
// Saves the strategy (and the pool only for "pool") as `actor` at `now`.
// Throws the storage error.
void SetFleetPlacement(Control& c, const PlacementSetting& setting, const std::string& actor, std::int64_t now);
// Replaces the tenant's census in one transaction, keeping the first-seen
// time of pairs listed before. A repeated pair fails on the key and leaves
// the previous census. Throws the storage error.
void RecordSourceCensus(Control& c, const std::string& tenant_id, const std::vector<CensusSource>& sources,
                        std::int64_t now);
// Every census row by name, tenant ID, project. Throws the storage error.
std::vector<CensusEntry> SourceCensus(Control& c);

}  // namespace vn::control
