#include "tarnix_exporter/node/data_source.h"

#include <utility>

namespace tarnix::node {

DataSource::DataSource(std::string dsn) : shared_(std::make_shared<Shared>()) {
  platform::MutexLock lock(&shared_->mu);
  shared_->dsn = std::move(dsn);
}

std::string DataSource::Get() const {
  platform::MutexLock lock(&shared_->mu);
  return shared_->dsn;
}

void DataSource::Set(std::string dsn) const {
  platform::MutexLock lock(&shared_->mu);
  shared_->dsn = std::move(dsn);
}

}  // namespace tarnix::node
