// The set-up scripts as a first run on a fresh machine meets them, driven with
// stand-ins for the package tools so nothing is installed.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kRoot = QStringLiteral(QP_SOURCE_DIR);

void writeExecutable(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A file that cannot be opened reads as empty. The cases with everything installed rely on this:
// no apt-get call means no log file, which must compare equal to "".
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// dpkg-query reports every package installed but those named in FAKE_MISSING;
// apt-get records each call and whether the service policy was in place then.
class InstallScript {
public:
    InstallScript()
    {
        const QString bin = _dir.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        // The package name is taken from the third argument, so the script must keep passing it
        // there. With FAKE_MISSING="shellcheck woff2", a query for woff2 exits 1 and prints
        // nothing; an empty list runs the loop zero times and everything counts as installed.
        writeExecutable(bin + QStringLiteral("/dpkg-query"),
                        "#!/bin/sh\n"
                        "for p in $FAKE_MISSING; do [ \"$p\" = \"$3\" ] && exit 1; done\n"
                        "printf 'install ok installed'\n");
        // The call is logged before the exit status is chosen, so a failing install still leaves
        // its line. Only arguments containing "install" return FAKE_INSTALL_STATUS; an update
        // matches no pattern and ends with 0.
        writeExecutable(bin + QStringLiteral("/apt-get"),
                        "#!/bin/sh\n"
                        "state=absent; [ -x \"$QP_POLICY_RC_D\" ] && state=present\n"
                        "echo \"$* policy:$state\" >>\"$FAKE_LOG\"\n"
                        "case \"$*\" in *install*) exit \"${FAKE_INSTALL_STATUS:-0}\";; esac\n");
        // Reads its input to the end, so that a command piping answers into it does not meet a
        // closed pipe.
        writeExecutable(bin + QStringLiteral("/debconf-set-selections"), "#!/bin/sh\ncat >/dev/null\n");
        // Replaces itself with the command, which keeps the environment, and so PATH and the FAKE_
        // values, and passes on the command's own exit status.
        writeExecutable(bin + QStringLiteral("/sudo"), "#!/bin/sh\nexec \"$@\"\n");
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + _env.value(QStringLiteral("PATH")));
        _env.insert(QStringLiteral("QP_POLICY_RC_D"), policy());
        _env.insert(QStringLiteral("FAKE_LOG"), log());
    }

    // The path lies in the temporary folder and nothing exists there until a case or the script
    // writes it.
    QString policy() const { return _dir.filePath(QStringLiteral("policy-rc.d")); }
    QString log() const { return _dir.filePath(QStringLiteral("apt.log")); }

    // Returns the script's exit code, or -1 when it ran over a minute or died from a signal; no
    // case expects -1. The output kept for failure messages is standard output alone, as the
    // channels are not merged.
    int run(const QString& missing, int installStatus)
    {
        _env.insert(QStringLiteral("FAKE_MISSING"), missing);
        _env.insert(QStringLiteral("FAKE_INSTALL_STATUS"), QString::number(installStatus));
        QProcess process;
        process.setProcessEnvironment(_env);
        process.start(QStringLiteral("bash"), {kRoot + QStringLiteral("/scripts/install-deps.sh")});
        if (!process.waitForFinished(60000))
            return -1;
        _output = process.readAll();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    const QByteArray& output() const { return _output; }

private:
    QTemporaryDir _dir;
    QProcessEnvironment _env;
    QByteArray _output;
};

TEST(InstallScript, EndsWithTheInstallsStatusAndLeavesTheServicePolicyAsItFoundIt)
{
    const QByteArray existingPolicy = "#!/bin/sh\n# the image's own\nexit 101\n";
    struct Case {
        const char* name;
        bool policyPresent;  // container images ship one
        const char* missing;
        int installStatus;
        int expectedStatus;
        const char* expectedLog;  // the apt-get calls, "" when none
    };
    // The logs expect "present" even where no policy existed beforehand, so the script has to put
    // one in place before its first apt-get call. The failing case expects 100 back, the very
    // status its install returned.
    const Case cases[] = {
        {"image with a policy, packages missing", true, "shellcheck", 0, 0,
         "update -qq policy:present\ninstall -y -qq --no-install-recommends shellcheck policy:present\n"},
        {"no policy, packages missing", false, "shellcheck woff2", 0, 0,  // in the script's order
         "update -qq policy:present\ninstall -y -qq --no-install-recommends woff2 shellcheck policy:present\n"},
        {"everything installed", true, "", 0, 0, ""},
        {"everything installed, no policy", false, "", 0, 0, ""},
        {"install fails", false, "shellcheck", 100, 100,
         "update -qq policy:present\ninstall -y -qq --no-install-recommends shellcheck policy:present\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case brings a new temporary folder, so no log line or policy
        // carries over.
        InstallScript script;
        if (c.policyPresent)
            writeExecutable(script.policy(), existingPolicy);
        EXPECT_EQ(script.run(QString::fromLatin1(c.missing), c.installStatus), c.expectedStatus)
            << script.output().constData();
        EXPECT_EQ(readAll(script.log()).toStdString(), c.expectedLog);
        // Ours goes again whatever the outcome; the image's own stays untouched.
        EXPECT_EQ(QFile::exists(script.policy()), c.policyPresent);
        if (c.policyPresent)
            EXPECT_EQ(readAll(script.policy()).toStdString(), existingPolicy.toStdString());
    }
}

// A script that ends on a test (`[ ... ] && cmd`) exits with that test's
// status; each one states its end instead. A file the others source is a
// library: an exit there would end the script that sources it.
TEST(Scripts, EveryScriptEndsWithAnExplicitExitOrExec)
{
    QStringList scripts;
    for (const QString& name : QDir(kRoot + QStringLiteral("/scripts")).entryList({QStringLiteral("*.sh")}, QDir::Files))
        scripts.append(QStringLiteral("scripts/") + name);
    scripts.append(QStringLiteral(".ci/run"));
    // Guards against a wrong folder, where an empty list would let the loop below pass without
    // checking a script.
    ASSERT_GE(scripts.size(), 7);
    // The added line break keeps the first line of one script from joining the last line of
    // another, where the ^ in the pattern below would miss it.
    QString all;
    for (const QString& script : scripts)
        all += QString::fromUtf8(readAll(kRoot + QLatin1Char('/') + script)) + QLatin1Char('\n');
    const QRegularExpression end(QStringLiteral("^(exit|exec)\\b"));
    int checked = 0;
    for (const QString& script : scripts) {
        // Matches a line such as `. "$root/scripts/lib.sh"`: \S* takes the quote and leading path,
        // and the name must follow with its folder. A library sourced without "scripts/" in the
        // path would not be recognised and would be checked like a program.
        const QRegularExpression sourced(QStringLiteral("^\\s*(\\.|source)\\s+\\S*") + QRegularExpression::escape(script)
                                             + QStringLiteral("\\b"),
                                         QRegularExpression::MultilineOption);
        if (sourced.match(all).hasMatch())
            continue;
        ++checked;
        // Trimming drops trailing blank lines, so the last entry is the last line with text. `exit
        // 0` passes; `[ -f x ] && exit 1` does not, since the pattern is anchored at the start.
        const QList<QByteArray> lines = readAll(kRoot + QLatin1Char('/') + script).trimmed().split('\n');
        EXPECT_TRUE(end.match(QString::fromUtf8(lines.last().trimmed())).hasMatch())
            << script.toStdString() << " ends with: " << lines.last().constData();
    }
    EXPECT_GE(checked, 7);
}

}  // namespace
