// Names that tie the manager's instances in one user session together, built from the product
// profile's instance GUID: the lock file that only one manager holds, and the local socket on
// which the running manager listens for the close request.
#pragma once

#include <QString>

namespace tarnel {

struct InstanceNames {
    QString mutex_name;    // "<guid>-token-Manager"
    QString message_name;  // "<guid>_Manager_ins"
    QString lock_file;     // <runtime dir>/<mutex_name>.lock
    QString server_name;   // <runtime dir>/<message_name> (a full socket path)
};

// The runtime folder: $XDG_RUNTIME_DIR, or a per-user folder below the temporary folder when the
// session has none. The environment variable TARNEL_INSTANCE_SUFFIX, when set, is appended to
// both names so that separate test runs never see each other.
InstanceNames MakeInstanceNames(const QString& instance_guid);

}  // namespace tarnel
