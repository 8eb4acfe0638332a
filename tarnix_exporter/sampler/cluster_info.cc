#include "tarnix_exporter/sampler/samplers.h"

#include "platform/log/log.h"
#include "platform/sql/mapper.h"
#include "tarnix_exporter/node/cluster_nodes.h"
#include "tarnix_exporter/node/facts.h"
#include "tarnix_exporter/sampler/mark_store.h"
#include "tarnix_exporter/sampler/rows.h"

namespace tarnix::sampler {
namespace {

using platform::json::Field;
using platform::json::Kind;
using platform::json::Schema;


// The alias ref_db_state has to match the field of that name in kDbVals, because columns are found
// by name.
constexpr char kDatabasesStatement[] =
    "select a.database_name, a.num_partitions, a.summary, a.online, a.replicating, a.recovering, "
    "a.pending, a.transition, a.unrecoverable, a.offline, state as ref_db_state, role "
    "from information_schema.mv_distributed_databases_status a "
    "join information_schema.mv_cluster_status b on a.database_name = b.database_name";

// Id and port are texts although the node holds numbers there.
constexpr Field kNodeFields[] = {
    {"ID", "id", Kind::kText, false},
    {"IP_ADDR", "ip_addr", Kind::kText, false},
    {"PORT", "port", Kind::kText, false},
    {"TYPE", "type", Kind::kText, false},
    {"STATE", "state", Kind::kText, false},
    {"NUM_CPUS", "num_cpus", Kind::kInt32, false},
    {"MAX_MEMORY_MB", "max_memory_mb", Kind::kInt32, false},
    {"MAX_TABLE_MEMORY_MB", "max_table_memory_mb", Kind::kInt32, false},
    {"MEMORY_USED_MB", "memory_used_mb", Kind::kInt32, false},
    {"TABLE_MEMORY_USED_MB", "table_memory_used_mb", Kind::kInt32, false},
    {"TOTAL_DATA_DISK_MB", "total_data_disk_mb", Kind::kInt32, false},
    {"AVAILABLE_DATA_DISK_MB", "available_data_disk_mb", Kind::kInt32, false},
    {"SYSTEM_MEMORY_MB", "system_memory_mb", Kind::kInt32, false},
};
constexpr Schema kNodeSchema{kNodeFields};

// The column name is blank because this value comes from the id store and not from a result row;
// only the JSON name is used.
constexpr Field kClusterKeyFields[] = {
    {"", "cluster_id", Kind::kText, false},
};
constexpr Schema kClusterKeySchema{kClusterKeyFields};

// Nests the node records under a single "nodes" member, each encoded by kNodeSchema. The list is
// filled in code, so it has no column either.
constexpr Field kClusterResponseFields[] = {
    {"", "nodes", Kind::kList, false, &kNodeSchema},
};
constexpr Schema kClusterResponseSchema{kClusterResponseFields};

constexpr Field kDbKeys[] = {
    {"database_name", "database_name", Kind::kText, false},
    {"role", "role", Kind::kText, false},
};
constexpr Field kDbVals[] = {
    {"num_partitions", "num_partitions", Kind::kInt32, false},
    {"online", "online", Kind::kInt32, false},
    {"offline", "offline", Kind::kInt32, false},
    {"replicating", "replicating", Kind::kInt32, false},
    {"recovering", "recovering", Kind::kInt32, false},
    {"pending", "pending", Kind::kInt32, false},
    {"transition", "transition", Kind::kInt32, false},
    {"unrecoverable", "unrecoverable", Kind::kInt32, false},
    {"ref_db_state", "ref_db_state", Kind::kText, false},
    {"summary", "summary", Kind::kText, false},
};
constexpr Schema kDbKeysSchema{kDbKeys};
constexpr Schema kDbValsSchema{kDbVals};

platform::Error SampleCluster(LineSink& sink, platform::sql::Pool& db) {
  auto id = node::ReadClusterIdStrictly(db);
  if (!id.ok()) return id.error();
  if (id->has_value()) {
    SetClusterId(std::move(**id));
  } else {
    LOG_ERROR("could not retrieve cluster id");
  }

  std::string keys_json;
  platform::json::Values key{ClusterId()};
  if (platform::Error err = platform::json::EncodeObject(kClusterKeySchema, key, &keys_json); !err.ok()) {
    return err;
  }

  auto rows = db.Query(node::kNodesStatement);
  if (!rows.ok()) return rows.error();
  const platform::sql::Mapper mapper({&kNodeSchema}, rows->Columns());
  const platform::json::Values fresh = platform::json::NewValues(kNodeSchema);
  platform::json::List nodes;
  while (rows->Next()) {
    platform::json::Values node = fresh;
    if (platform::Error err = mapper.Scan(*rows, &node); !err.ok()) {
      LOG_WARN(err.message());
      continue;
    }
    nodes.records.push_back(std::move(node));
  }
  platform::Error ended = rows->Err();
  rows->Close();
  if (!ended.ok()) return ended;

  // One line holds every node, so it is written only once its result ended
  // well: a cut result leaves no half-made line behind.
  std::string values_json;
  platform::json::Values value{std::move(nodes)};
  if (platform::Error err = platform::json::EncodeObject(kClusterResponseSchema, value, &values_json);
      !err.ok()) {
    return err;
  }
  return sink.WriteLine("cluster", keys_json, values_json);
}

}  // namespace

std::string ClusterInfoSampler::Help() const { return "expose MV_NODES and CLUSTER ID"; }

std::string ClusterInfoSampler::Name() const { return "cluster_info"; }

platform::Error ClusterInfoSampler::Sample(const SampleRequest&, LineSink& sink,
                                       platform::sql::Pool& db) const {
  if (platform::Error err = SampleCluster(sink, db); !err.ok()) return err;
  const RowShape shape{"db_state", {&kDbKeysSchema, &kDbValsSchema}, 0, 1};
  return SampleRows(sink, db, kDatabasesStatement, shape);
}

}  // namespace tarnix::sampler
