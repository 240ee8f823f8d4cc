#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>

class QThread;

// A Secret Service of the test's own ("org.freedesktop.secrets") on a private
// bus, for what a real keyring will not do on cue. It speaks the encrypted
// session the program asks for, has one unlocked default collection and no item
// at first, and answers CreateItem as `Keeps` says. It serves the calls on a
// thread of its own, so a caller that blocks on it (the store's worker) needs
// nothing of the test's thread.
class ScriptedSecretService {
public:
    enum class Keeps {
        nothing,        // takes the item, then knows of no item at all
        otherSecret,    // takes the item, then gives back another key under it
        refusesItem,    // answers CreateItem with an error
        dismissesItem,  // asks for a prompt, which is dismissed
    };

    ScriptedSecretService(const QString& busAddress, Keeps keeps);
    ~ScriptedSecretService();
    ScriptedSecretService(const ScriptedSecretService&) = delete;
    ScriptedSecretService& operator=(const ScriptedSecretService&) = delete;

    struct Taken {
        QMap<QString, QString> attributes;
        QByteArray secret;  // as the program sent it, decrypted
    };
    // Every CreateItem, in order.
    QList<Taken> taken() const;

    class Service;

private:
    std::unique_ptr<Service> _service;
    QString _name;
    std::unique_ptr<QThread> _thread;
};
