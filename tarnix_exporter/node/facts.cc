#include "tarnix_exporter/node/facts.h"

#include <utility>

namespace tarnix::node {
namespace {

constexpr char kRoleStatement[] = "select @@master_aggregator, @@port";
constexpr char kScrapeRoleStatement[] = "select IFNULL(@@master_aggregator, ''), @@port";
constexpr char kClusterIdStatement[] = "show cluster id";
constexpr char kSamplerClusterIdStatement[] = "SHOW CLUSTER ID";

}  // namespace

Role RoleOf(const std::string& master) {
  if (master == "self") return kRoleMasterAggregator;
  return master.empty() ? kRoleLeaf : kRoleChildAggregator;
}

platform::Result<RolePort> ReadRolePort(platform::sql::Pool& db) {
  auto rows = db.Query(kRoleStatement);
  if (!rows.ok()) return rows.error();
  RolePort out;
  if (rows->Next()) {
    if (rows->ColumnCount() > 0) out.master = std::string(rows->Raw(0).value_or(""));
    if (rows->ColumnCount() > 1) out.port = std::string(rows->Raw(1).value_or(""));
  } else if (platform::Error err = rows->Err(); !err.ok()) {
    return err;
  }
  rows->Close();
  out.role = RoleOf(out.master);
  return out;
}

platform::Result<std::optional<RolePort>> ReadScrapeRolePort(platform::sql::Pool& db) {
  auto rows = db.Query(kScrapeRoleStatement);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (platform::Error err = rows->Err(); !err.ok()) return err;
    return std::optional<RolePort>();
  }
  RolePort out;
  if (rows->ColumnCount() == 2) {
    if (auto master = rows->ReadText(0); master.ok()) {
      out.master = *master;
      if (auto port = rows->ReadText(1); port.ok()) out.port = *port;
    }
  }
  rows->Close();
  out.role = RoleOf(out.master);
  return std::optional<RolePort>(std::move(out));
}

platform::Result<std::string> ReadClusterId(platform::sql::Pool& db) {
  auto rows = db.Query(kClusterIdStatement);
  if (!rows.ok()) return rows.error();
  std::string id;
  if (rows->Next()) {
    if (rows->ColumnCount() == 1) {
      if (auto text = rows->ReadText(0); text.ok()) id = std::move(text).value();
    }
  } else if (platform::Error err = rows->Err(); !err.ok()) {
    return err;
  }
  rows->Close();
  return id;
}

platform::Result<std::optional<std::string>> ReadClusterIdStrictly(platform::sql::Pool& db) {
  auto rows = db.Query(kSamplerClusterIdStatement);
  if (!rows.ok()) return rows.error();
  std::optional<std::string> id;
  if (rows->Next()) {
    if (rows->ColumnCount() != 1) {
      return platform::Error("expected " + std::to_string(rows->ColumnCount()) +
                             " destination arguments in Scan, not 1");
    }
    auto text = rows->ReadText(0);
    if (!text.ok()) return text.error();
    id = std::move(text).value();
  }
  // The samples path's pool has one connection: it is free for the next
  // statement once this result is closed, as it is when `rows` goes.
  rows->Close();
  return id;
}

}  // namespace tarnix::node
