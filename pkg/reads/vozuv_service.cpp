// vozuv_service.cpp: the vozuv. contract calls as calls of the daemon's
// Vozuv operation manager, and the projection of its records.
#include "pkg/reads/vozuv_service.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.hpp"
#include "pkg/vozuv/v1/vozuv.hpp"

namespace tavrel::reads {

namespace cv1 = contract::v1;

cv1::VozuvOperation ProjectVozuvOperation(const whaleclient::Operation& op) {
  // The identity's three names are the record's own, present even while a
  // download has not discovered its content; size and digest come only from
  // a known identity. The confirmation token and the partial path stay
  // inside the daemon.
  return cv1::VozuvOperation{
      .OperationID = op.OperationID,
      .ServerID = op.ServerID,
      .Direction = op.Direction,
      .Identity = cv1::VozuvIdentity{.LogicalRepoID = op.LogicalRepoID,
                                     .LogicalPath = op.LogicalPath,
                                     .GenerationID = op.GenerationID,
                                     .ExpectedSize = op.Identity ? op.Identity->ExpectedSize : 0,
                                     .SHA256 = op.Identity ? op.Identity->SHA256 : std::string()},
      .Revision = op.Revision,
      .SourcePath = op.SourcePath,
      .SpoolRoot = op.SpoolRoot,
      .SpoolVolumeID = op.SpoolVolumeID,
      .SpoolDeviceID = op.SpoolDeviceID,
      .ReservedBytes = op.ReservedBytes,
      .DestinationPath = op.DestinationPath,
      .State = op.State,
      .BytesHave = op.BytesHave,
      .PublishedRevision = op.PublishedRevision,
      .LastError = op.LastError,
      .CreatedAt = op.CreatedAt,
      .UpdatedAt = op.UpdatedAt,
  };
}

namespace {

// The contract call's context is never handed on: a transfer begun,
// confirmed or retried here runs under daemon_ and so outlives the call and
// the client that made it.
class vozuvIPCService final : public ipcserver::VozuvService {
 public:
  vozuvIPCService(std::shared_ptr<whaleclient::Manager> manager, base::Context daemon)
      : manager_(std::move(manager)), daemon_(std::move(daemon)) {}

  base::Result<std::vector<cv1::VozuvOperation>> List(const base::Context&) override {
    std::vector<whaleclient::Operation> ops = TAVREL_TRY(manager_->List());
    std::vector<cv1::VozuvOperation> out;
    out.reserve(ops.size());
    for (const whaleclient::Operation& op : ops) out.push_back(ProjectVozuvOperation(op));
    return out;
  }

  base::Result<cv1::VozuvOperation> Get(const base::Context&, const std::string& operation_id) override {
    return projected(manager_->Get(operation_id));
  }

  base::Result<cv1::VozuvOperation> BeginPut(const base::Context&, const cv1::VozuvPutBeginPayload& p) override {
    return projected(manager_->BeginPut(daemon_, p.ServerID, p.RepoID, p.LogicalPath, p.SourcePath));
  }

  base::Result<cv1::VozuvOperation> BeginGet(const base::Context&, const cv1::VozuvGetBeginPayload& p) override {
    // Any part of an identity asks for that content: the manager's identity
    // check then refuses what is missing. None asks for whatever the path
    // holds at the revision.
    if (p.GenerationID.empty() && p.ExpectedSize == 0 && p.SHA256.empty()) {
      return projected(
          manager_->BeginGetTarget(daemon_, p.ServerID, p.RepoID, p.LogicalPath, p.Revision, p.DestinationPath));
    }
    const vozuv::v1::Identity identity{.LogicalRepoID = p.RepoID,
                                       .LogicalPath = p.LogicalPath,
                                       .GenerationID = p.GenerationID,
                                       .ExpectedSize = p.ExpectedSize,
                                       .SHA256 = p.SHA256};
    return projected(manager_->BeginGet(daemon_, p.ServerID, p.Revision, p.DestinationPath, identity));
  }

  base::Result<cv1::VozuvOperation> ConfirmGet(const base::Context&, const std::string& operation_id) override {
    return projected(manager_->ConfirmGet(daemon_, operation_id));
  }

  base::Result<cv1::VozuvOperation> Retry(const base::Context&, const std::string& operation_id) override {
    return projected(manager_->Retry(daemon_, operation_id));
  }

  base::Result<cv1::VozuvOperation> Cancel(const base::Context&, const std::string& operation_id,
                                           bool remove_payload) override {
    return projected(manager_->Cancel(operation_id, remove_payload));
  }

 private:
  // The manager's error goes back unchanged.
  static base::Result<cv1::VozuvOperation> projected(const base::Result<whaleclient::Operation>& r) {
    if (!r) return base::Fail(r.error());
    return ProjectVozuvOperation(*r);
  }

  std::shared_ptr<whaleclient::Manager> manager_;
  base::Context daemon_;
};

}  // namespace

std::shared_ptr<ipcserver::VozuvService> NewVozuvIPCService(std::shared_ptr<whaleclient::Manager> manager,
                                                            base::Context daemon) {
  if (!manager) return nullptr;
  return std::make_shared<vozuvIPCService>(std::move(manager), std::move(daemon));
}

}  // namespace tavrel::reads
