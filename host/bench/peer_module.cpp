/*
 * Runs a loaded module's handlers inside the calling process, behind one read-write lock: "get"
 * calls share it, any other method holds it alone. Load comes first, then Find gives the handler
 * that Call runs.
 */
#include "peer_module.h"

namespace {

constexpr char kSharedMethod[] = "get";

// Unlocks whatever lock the call took, also when the handler throws.
class Locked {
public:
    Locked(pthread_rwlock_t& lock, bool shared) : lock_(lock) {
        shared ? pthread_rwlock_rdlock(&lock_) : pthread_rwlock_wrlock(&lock_);
    }
    ~Locked() { pthread_rwlock_unlock(&lock_); }
    // A copy would unlock the same lock a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_rwlock_t& lock_;
};

}  // namespace

PeerModule::PeerModule() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // A waiting writer goes before readers that come after it, so that a "set" isn't starved.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

PeerModule::~PeerModule() {
    pthread_rwlock_destroy(&lock_);
}

bool PeerModule::Load(const std::string& path, std::string& error) {
    return library_.Load(path, error);
}

APIHandler PeerModule::Find(const std::string& api, int version, const std::string& method) const {
    const std::vector<ModuleRow>& rows = library_.Rows();
    // All three must match exactly, and the first such row wins. The caller must check for
    // nullptr, as Call doesn't.
    for (size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].api == api && rows[row].version == version && rows[row].method == method) {
            return library_.Handler(row);
        }
    }
    return nullptr;
}

void PeerModule::Call(const std::string& method, APIHandler handler, VEXA::APIRequest& request,
                      VEXA::APIResponse& response) {
    // Held until the handler returns. A handler must not come back into Call: with a writer
    // waiting, a second read lock in the same thread would deadlock.
    const Locked locked(lock_, method == kSharedMethod);
    handler(&request, &response);
}
