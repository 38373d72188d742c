// Single-instance names.
#include "app/instance_names.h"

#include <unistd.h>

#include <QDir>

namespace tarnel {

namespace {

// Without XDG_RUNTIME_DIR, uid 1000 gives "<temp>/tarnel-runtime-1000". The result of mkpath is
// not checked.
QString RuntimeFolder() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) {
        dir = QDir::tempPath() + QStringLiteral("/tarnel-runtime-") + QString::number(::getuid());
        QDir().mkpath(dir);
    }
    return dir;
}

}  // namespace

// The suffix is appended before the paths are built, so it changes both the lock file and the
// socket path. It is empty when the variable is unset.
InstanceNames MakeInstanceNames(const QString& instance_guid) {
    const QString suffix = qEnvironmentVariable("TARNEL_INSTANCE_SUFFIX");
    InstanceNames names;
    names.mutex_name = instance_guid + QStringLiteral("-token-Manager") + suffix;
    names.message_name = instance_guid + QStringLiteral("_Manager_ins") + suffix;
    const QString dir = RuntimeFolder();
    names.lock_file = dir + QLatin1Char('/') + names.mutex_name + QStringLiteral(".lock");
    names.server_name = dir + QLatin1Char('/') + names.message_name;
    return names;
}

}  // namespace tarnel
