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
// at first, and answers CreateItem as `Keeps` says. Searches list the items in
// the order they were added, so a test decides which one comes first. It serves
// the calls on a thread of its own, so a caller that blocks on it (the store's
// worker) needs nothing of the test's thread.
class ScriptedSecretService {
public:
    enum class Keeps {
        nothing,        // takes the item, then knows of no item at all
        otherSecret,    // takes the item, then gives back another key under it
        refusesItem,    // answers CreateItem with an error
        dismissesItem,  // asks for a prompt, which is dismissed
        keeps,          // keeps the item and gives its secret back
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

    // An item left by an earlier run, holding `key` as the program stores one
    // (base64 text); listed after the items there already.
    void addItem(const QMap<QString, QString>& attributes, const QByteArray& key, bool locked = false);
    // Locks every item, as the session's screen lock does.
    void lockAll();

    // What the service does beyond answering.
    struct Script {
        bool refusesStoreSearch = false;  // SearchItems for one store's folder fails
        bool refusesAnySearch = false;    // SearchItems over every store's items fails
        bool refusesSecrets = false;      // GetSecrets fails
        // The keyring is locked just as the search over every store's items comes.
        bool locksAtAnySearch = false;
        // The answers to the unlock prompts in turn: true unlocks every item, false
        // is the person's Cancel; when none is left, Cancel.
        QList<bool> unlockAnswers;
    };
    void setScript(Script script);

    // How often a method was called ("Unlock", "SearchItems", "GetSecrets", "Prompt", ...).
    int calls(const QString& method) const;

    class Service;

private:
    std::unique_ptr<Service> _service;
    QString _name;
    std::unique_ptr<QThread> _thread;
};
