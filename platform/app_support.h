#pragma once

#include "platform/secure_store.h"

#include <QString>

// The per-user folder of this installation: the system's folder for application
// data (Windows: the roaming application-data folder; elsewhere the XDG data
// folder, $XDG_DATA_HOME or ~/.local/share), then the company name of the
// installation settings, then the product name. The secure store and the
// scheduled backups live here. Not created by this call.
// Throws StateError when the company name cannot name a folder.
QString applicationSupportFolder();

// Where the secure store's key file lives where no desktop keyring keeps the key
// (and where earlier versions kept it), apart from the store so that a copy of the
// application-support folder does not carry its key: the XDG config folder
// ($XDG_CONFIG_HOME or ~/.config), company, product. Empty on Windows, where the
// system holds the key.
QString keyFileFolder();

// The store of this user and installation, in applicationSupportFolder(); on Linux
// its key is in the session's Secret Service, else in the key file.
SecureStorePtr defaultSecureStore();
