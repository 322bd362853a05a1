// The packer: the image refusals and warnings as f20-pack reports them, the
// program kinds it packs and refuses, the record's section in ELF programs and
// its survival of strip, the command-line conventions of f20-pack, f20-sim,
// f20-flash and the updater,
// and (run by ctest as pack_release) a release build installed and packaged.
#include "Files.h"
#include "PayloadChecks.h"
#include "Pty.h"
#include "TestImage.h"
#include "pack/Packer.h"
#include "pack/ProgramFile.h"
#include "update/BootProtocol.h"
#include "update/Payload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define F20_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own: a preprocessor without __has_feature could not parse the
// call inside the #elif condition.
#define F20_ASAN 1
#endif
#endif

namespace {
#ifdef F20_ASAN
// A constant rather than a bare macro, so the tests that set an address space limit can skip with
// an ordinary if, and their code is still compiled in both kinds of build.
constexpr bool AddressSanitizerBuild = true;
#else
constexpr bool AddressSanitizerBuild = false;
#endif

// Read from the environment at each call, as ctest or the caller sets it. The tools under test are
// looked for directly in this folder.
QString BuildDir() {
    return qEnvironmentVariable("F20_BUILD_DIR");
}

using namespace testimage;

// The outcome of one finished program. The exit code keeps its -1 when the program could not be
// started, timed out or crashed; a normal exit gives 0 to 255, so a comparison with 0, 1 or 2
// fails in those cases. The fixture set-up relies on this too: a tool that is not installed gives
// -1 and its product is listed as missing.
struct Run {
    int exitCode = -1;
    QString out;
    // Holds the program's standard error after a normal exit, and otherwise the explanation put
    // together by RunProgram, so a failure message built with Describe says what went wrong in
    // both cases.
    QString err;
};

// Runs a program without a shell, so the arguments reach it as they stand, spaces and quotes
// included. It blocks until the program ends or the time is up. A relative file name among the
// arguments is resolved in `workDir`, or in the test's own folder when that is empty.
Run RunProgram(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 60000, const QString& workDir = {}) {
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    // Gives the program an end of file on standard input. One that asks for input then goes on or
    // fails at once instead of hanging until the timeout.
    p.closeWriteChannel();
    Run r;
    // waitForFinished returns false both for a program that did not start and for one still
    // running when the time is up; a crash shows only in exitStatus. All three end in this branch
    // with the exit code left at -1.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit) {
        // The kill matters for a timeout only; for a process that has already ended it has no
        // effect. The second wait collects the killed process before `p` is destroyed.
        p.kill();
        p.waitForFinished(5000);
        r.err = QStringLiteral("%1 %2: did not finish normally: %3\n%4")
                    .arg(program, args.join(' '), p.errorString(),
                         QString::fromLocal8Bit(p.readAllStandardError()));
        return r;
    }
    // The output is read after the end of the program. QProcess collects both streams while it
    // waits, so a program that writes a lot does not block on a full pipe.
    r.exitCode = p.exitCode();
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

Run RunPacker(const QStringList& args) {
    return RunProgram(BuildDir() + "/f20-pack", args);
}

QString Describe(const Run& r) {
    // The two texts go in through a single arg() call, which replaces both places in one pass.
    // With chained calls, a "%3" printed by the program would itself be taken for a place to fill.
    return QStringLiteral("exit %1\nstdout: %2\nstderr: %3").arg(r.exitCode).arg(r.out, r.err);
}

// Where an ELF program's section table starts (header field e_shoff).
qsizetype SectionTableOffset(const QByteArray& elf) {
    // Byte 4 of an ELF file is its class: 2 means 64-bit, where e_shoff is 8 bytes at 0x28,
    // otherwise it is 4 bytes at 0x20. The caller must pass a little-endian file with a whole
    // header; neither is checked here.
    const bool is64 = elf[4] == 2;
    qsizetype value = 0;
    // Goes from the most significant byte down to the least. With the bytes 40 11 00 ... the value
    // stays 0 until 0x11 is taken in, and then becomes 0x11 << 8 | 0x40 = 0x1140. The cast keeps a
    // byte of 0x80 or more from being extended with its sign.
    for (int i = (is64 ? 8 : 4) - 1; i >= 0; --i)
        value = value << 8 | std::uint8_t(elf[(is64 ? 0x28 : 0x20) + i]);
    return value;
}

// The updater's application name: its per-user settings folder has that name.
const QString UpdaterName = "Corvane Avionics VHF transceiver";

// Starts the updater at `program` offscreen with the label printer loaded and
// returns the labels of its update dialog as it shows them. Its COM1 is a
// pseudo-terminal of the test's own, mapped in the per-user F20.INI under
// `home`, which takes precedence wherever the program is. `close`: the main
// window is then closed as a stop signal closes it, writing the settings.
QStringList ShownLabels(const QString& program, const QString& home, Run* run, bool close = false) {
    // Lives until the function returns, so the port named in the settings file exists during the
    // whole run of the updater.
    Pty pty;
    const QString config = home + "/config/" + UpdaterName;
    if (!pty.IsValid() || !QDir().mkpath(config) ||
        !WriteFile(config + "/F20.INI", "[Ports]\nCOM1=" + pty.Path().toLocal8Bit() + "\n")) {
        // The exit code in `run` is left as the caller had it, and one caller reuses its Run for a
        // second start. It is the empty list of labels that makes the callers' checks fail here,
        // so they must look for a label and not at the exit code alone.
        run->err = "no pseudo-terminal or settings file for the updater";
        return {};
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window exist without a display, but then nothing outside the
    // process can see it; hence the preloaded library that prints the labels from within. Both
    // settings go into the child's environment and leave the test itself alone.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LD_PRELOAD", SHOW_LABELS_LIBRARY);
    if (close)
        env.insert("F20_SHOW_LABELS_CLOSE", "1");
    // The label printer is built like every test; in a sanitised build it must
    // be allowed to come first.
    env.insert("ASAN_OPTIONS", "verify_asan_link_order=0:" + env.value("ASAN_OPTIONS"));
    // Both variables point into the test's folder. XDG_CONFIG_HOME is where Qt looks for per-user
    // settings before it falls back on HOME, so the settings of the person running the tests are
    // neither read nor overwritten.
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    *run = RunProgram(program, {}, env, 30000, home);
    QStringList labels;
    for (const QString& line : run->out.split('\n')) {
        // The prefix is 7 characters long. Whatever else the updater prints is passed over, and so
        // are the further lines of a label whose text has line breaks: such a label comes back as
        // its first line.
        if (line.startsWith("label: "))
            labels << line.mid(7);
    }
    return labels;
}
} // namespace

// Qt Test runs the private slots in the order declared, with initTestCase before the others, and
// feeds each test the rows of the slot named like it with _data. The members below the slots are
// ordinary functions, so they are not run as tests. The files in the fixtures folder are shared by
// the tests: one that changes or packs a program works on a copy or writes to a temporary folder
// of its own.
class TestPack : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void record();
    void refusals_data();
    void refusals();
    void packs_data();
    void packs();
    void describe_data();
    void describe();
    void signedProgramVerifies();
    void defaultOutputAndPermissions();
    void packsInPlace();
    void packsBeyondTheStart();
    void strippedUpdaterShowsItsFirmware_data();
    void strippedUpdaterShowsItsFirmware();
    void runsUnderMemoryLimit_data();
    void runsUnderMemoryLimit();
    void outOfMemoryIsARefusal();
    void toolConventions_data();
    void toolConventions();
    void outputWriteError_data();
    void outputWriteError();
    void updaterWithoutDisplay();
    void markerAbsentFromPrograms_data();
    void markerAbsentFromPrograms();
    void releaseBuild();
    void completionsOfferEveryOption_data();
    void completionsOfferEveryOption();
    void portCompletion_data();
    void portCompletion();
    void manualPages_data();
    void manualPages();

private:
    // Gives a path whether or not the file exists. The rows about a missing program or image use
    // names that initTestCase does not make.
    QString Fixture(const QString& name) const { return fixtures.filePath(name); }
    void MakeSignedFixtures();
    // Signs `file` in place as scripts/release does, with the fixtures' throwaway certificate.
    bool Sign(const QString& file);
    // Filled once by initTestCase and removed with the test object. refusals() compares its list
    // of files before and after a run, so a test that leaves a file here disturbs the others.
    QTemporaryDir fixtures;
    // Holds the plain file names as the data rows write them, because the tests look a row's
    // program up here to decide on a skip.
    QStringList missingFixtures; // not made where binutils lacks an emulation
};

// Makes the input files the tests share. When a check fails here, Qt Test runs none of the test
// functions, so only what all of them need is checked with QVERIFY; what depends on optional tools
// is noted in missingFixtures instead.
void TestPack::initTestCase() {
    QVERIFY(fixtures.isValid());
    // Small programs that exit with status 0, made with the assembler and
    // linker of the tool chain.
    QVERIFY(WriteFile(Fixture("exit64.s"),
                      ".globl _start\n_start:\n mov $60, %eax\n xor %edi, %edi\n"
                      " syscall\n"));
    QVERIFY(WriteFile(Fixture("exit32.s"),
                      ".globl _start\n_start:\n mov $1, %eax\n xor %ebx, %ebx\n"
                      " int $0x80\n"));
    // Each entry is the file made and the command that makes it, run in the fixtures folder so
    // that plain names do. The order counts: an object file comes before the programs linked from
    // it. Where the assembler has no 32-bit support, exit32.o fails, then the link of elf32 fails
    // for want of it, and both are listed as missing.
    const QList<std::pair<QString, QStringList>> steps = {
        {"exit64.o", {"as", "-o", "exit64.o", "exit64.s"}},
        {"elf64", {"ld", "-o", "elf64", "exit64.o"}},
        {"lib.so", {"ld", "-shared", "-o", "lib.so", "exit64.o"}},
        {"exit32.o", {"as", "--32", "-o", "exit32.o", "exit32.s"}},
        {"elf32", {"ld", "-m", "elf_i386", "-o", "elf32", "exit32.o"}},
        {"win.exe", {"ld", "-m", "i386pep", "-o", "win.exe", "exit64.o"}},
        {"win.dll", {"ld", "-m", "i386pep", "--dll", "-o", "win.dll", "exit64.o"}},
    };
    for (const auto& [name, command] : steps) {
        const Run r = RunProgram(command[0], command.mid(1),
                                 QProcessEnvironment::systemEnvironment(), 60000, fixtures.path());
        if (r.exitCode != 0)
            missingFixtures << name;
    }
    // The one product nothing can do without: the damaged, enlarged and packed ELF fixtures below
    // are all derived from it.
    QVERIFY2(!missingFixtures.contains("elf64"), "cannot assemble and link a small program");

    const QByteArray elf = ReadFile(Fixture("elf64"));
    // 200 bytes keep the 64-byte header whole, so the file still passes for an ELF program, while
    // the section table its header points to is cut off.
    QVERIFY(WriteFile(Fixture("truncated.elf"), elf.left(200)));
    QByteArray noTable = elf;
    // Zeroes e_shoff, 8 bytes at 0x28 in a 64-bit header; in ELF an offset of 0 means that there
    // is no section table. The rest of the file stays valid, so the refusal can only come from
    // this.
    noTable.replace(0x28, 8, QByteArray(8, '\0'));
    QVERIFY(WriteFile(Fixture("notable.elf"), noTable));
    QByteArray bigEndian = elf;
    // Byte 5 of an ELF file tells its byte order, and 2 is big-endian. The other fields stay as
    // they were, little-endian, so the packer has to refuse on this byte before it makes sense of
    // them.
    bigEndian[5] = 2;
    QVERIFY(WriteFile(Fixture("bigendian.elf"), bigEndian));
    // A record simply put after the program, without a section of its own. It is used both as a
    // program that must not be packed again and as one whose record must still be found and
    // described.
    QVERIFY(WriteFile(Fixture("appended.elf"), elf + BuildPayloadRecord(ValidHeader())));
    // Ends 40 bytes short of the read limit. The record for the 29-byte header is 13 + 29 = 42
    // bytes, so it does not fit in what is left of the first part.
    QVERIFY(WriteFile(Fixture("nearlimit.elf"),
                      elf + QByteArray(qsizetype(ProgramReadLimit) - 40 - elf.size(), '\0')));
    // One byte longer than the read limit, so whatever is added at the end starts outside the part
    // searched from the start.
    QVERIFY(WriteFile(Fixture("overlimit.elf"),
                      elf + QByteArray(qsizetype(ProgramReadLimit) + 1 - elf.size(), '\0')));
    QVERIFY(WriteFile(Fixture("text.txt"), "a program\n"));

    QVERIFY(WriteFile(Fixture("good.bin"), ValidHeader()));
    // Padded to exactly MaxPayloadSize, which makes the longest record there can be. The rows
    // about programs beyond the read limit need that length.
    QVERIFY(WriteFile(Fixture("full.bin"),
                      ValidHeader() +
                          QByteArray(qsizetype(MaxPayloadSize) - ValidHeader().size(), '\x01')));
    // Needs elf64 and good.bin on disk already. Its result serves as the program that is refused
    // because it carries a record, and as the plain case for --describe.
    PackProgram(Fixture("elf64"), Fixture("good.bin"), Fixture("packed.elf"));
    // The 29-byte header with a whole area's worth of bytes behind it: 29 + 524288 = 524317 bytes,
    // the number one of the refusal rows expects in the message.
    QVERIFY(
        WriteFile(Fixture("big.bin"), ValidHeader() + QByteArray(int(FirmwareImageSize), '\x01')));
    QVERIFY(WriteFile(Fixture("empty.bin"), {}));
    // Upper address 1 and offset 0xFFF0 make 0x1FFF0, and 32 bytes from there run to 0x2000F. The
    // record thus starts 16 bytes below 0x20000, where the images of the valid files begin, and
    // ends inside the area.
    QVERIFY(WriteFile(Fixture("below.hex"),
                      HexUpperAddress(1) + HexRecord(0, 0xFFF0, Pattern(32)) + HexEnd));
    // Upper address 0xA makes 0xA0000, which is 0x20000 plus 512 KiB: the first address past the
    // area. A single byte there is enough to be refused.
    QVERIFY(WriteFile(Fixture("above.hex"), HexUpperAddress(0xA) + HexRecord(0, 0, "x") + HexEnd));
    QByteArray bad = HexRecord(0, 16, "abcd");
    // The record ends with two checksum digits and a line feed, so the digits start 3 characters
    // before the end. They become "00", or "01" if they already were "00", so the checksum is
    // wrong whatever the data gives.
    bad.replace(bad.size() - 3, 2, bad.mid(bad.size() - 3, 2) == "00" ? "01" : "00");
    QVERIFY(WriteFile(Fixture("badsum.hex"),
                      HexUpperAddress(2) + HexRecord(0, 0, ValidHeader()) + bad + HexEnd));
    QVERIFY(WriteFile(Fixture("badsum-ctrlz.hex"),
                      QByteArray(HexUpperAddress(2) + HexRecord(0, 0, ValidHeader()) + bad + HexEnd)
                              .replace("\n", "\r\n") +
                          "\x1A"));
    // The length byte 10 promises 16 data bytes, but the line ends right after the record type,
    // without data or checksum.
    QVERIFY(WriteFile(Fixture("malformed.hex"), HexUpperAddress(2) + ":10000000\n" + HexEnd));
    QVERIFY(WriteFile(Fixture("nul.hex"),
                      HexUpperAddress(2) + HexRecord(0, 0, ValidHeader()) + HexEnd + '\0'));
    QVERIFY(WriteFile(Fixture("utf16.hex"), Utf16(IntelHex(ValidHeader()), false, true)));
    QVERIFY(WriteFile(Fixture("repro.hex"), OneByteHex));
    // A QVERIFY that fails in there returns from that function only, so the line below still runs;
    // the failure counts against initTestCase all the same. Optional tools that are missing are no
    // failure, just names added to missingFixtures.
    MakeSignedFixtures();
    QVERIFY(WriteFile(Fixture("srec.s19"),
                      "S00600004844521B\nS1130000285F245F2212226A000424290008237C2A\n"));
}

// The password of the throwaway certificate; scripts/sign takes it from the environment.
const char* const CertificatePassword = "fixture password";

// A throwaway CA and a code-signing certificate it issued (openssl), and Windows programs
// signed with it (osslsigncode, through scripts/sign): one small, and one larger than the
// part the updater reads from the start, carrying the whole application area, whose record
// the signing tool pads before its certificate table. Where the tools are missing, the
// cases that need these are skipped.
void TestPack::MakeSignedFixtures() {
    const QString dir = fixtures.path();
    // Passed to openssl with -extfile, since by default `openssl x509 -req` takes no extensions
    // over from the request. Without codeSigning the certificate would not count as one for
    // signing programs.
    QVERIFY(WriteFile(Fixture("signer.cnf"), "extendedKeyUsage=codeSigning\n"
                                             "keyUsage=critical,digitalSignature\n"
                                             "basicConstraints=CA:FALSE\n"));
    // Each command uses files made by those before it: the CA, the signer's request, the
    // certificate the CA issues for it, and last the PKCS#12 file with key, certificate and CA
    // certificate that the signing step takes. -nodes leaves the private keys unencrypted, so
    // openssl asks for nothing.
    const QList<QStringList> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
         "ca.pem", "-days", "2", "-subj", "/CN=Throwaway test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
         "signer.csr", "-subj", "/CN=Throwaway test signer"},
        {"openssl", "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "signer.pem", "-days", "2", "-extfile", "signer.cnf"},
        {"openssl", "pkcs12", "-export", "-in", "signer.pem", "-inkey", "signer.key", "-certfile",
         "ca.pem", "-out", "signer.p12", "-passout", "env:F20_WINDOWS_CERT_PASSWORD"},
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // openssl reads it through env:, so it does not stand on a command line.
    env.insert("F20_WINDOWS_CERT_PASSWORD", CertificatePassword);
    // Without a Windows program there is nothing to pack or sign. All three names are added,
    // because the tests look each one up on its own.
    if (missingFixtures.contains("win.exe")) {
        missingFixtures << QStringList{"packed.exe", "signed.exe", "bigsigned.exe"};
        return;
    }
    // Done before the certificate steps: the unsigned packed program needs neither openssl nor
    // osslsigncode, so its tests still run where those are missing.
    PackProgram(Fixture("win.exe"), Fixture("good.bin"), Fixture("packed.exe"));
    for (const QStringList& command : steps) {
        // The first failure ends the set-up, as the later commands need its result. The unsigned
        // program made above stays usable.
        if (RunProgram(command[0], command.mid(1), env, 60000, dir).exitCode != 0) {
            missingFixtures << QStringList{"signed.exe", "bigsigned.exe"};
            return;
        }
    }
    // Signing changes the file in place. The copy leaves packed.exe unsigned for the rows that
    // expect no signature.
    QVERIFY(QFile::copy(Fixture("packed.exe"), Fixture("signed.exe")));
    // Not a multiple of the table's alignment with the record: the tool pads it.
    QVERIFY(WriteFile(Fixture("big.exe"), ReadFile(Fixture("win.exe")) +
                                              QByteArray(qsizetype(ProgramReadLimit) + 3, '\0')));
    // Once signed, the record in this file is followed by padding and the certificate table. It
    // then lies neither in the part read from the start nor at the very end of the file, which is
    // the hard case for finding it.
    PackProgram(Fixture("big.exe"), Fixture("full.bin"), Fixture("bigsigned.exe"));
    // Both are tried even if the first fails, and only the one that could not be signed is listed
    // as missing.
    for (const char* name : {"signed.exe", "bigsigned.exe"}) {
        if (!Sign(Fixture(name)))
            missingFixtures << name;
    }
}

// Reports a failure as a warning and a false result instead of failing the test, so that a machine
// without the signing tool skips the cases that need it.
bool TestPack::Sign(const QString& file) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("F20_WINDOWS_CERT_PASSWORD", CertificatePassword);
    const Run r =
        RunProgram(F20_SOURCE_DIR "/scripts/sign", {"windows", Fixture("signer.p12"), file}, env);
    if (r.exitCode != 0)
        qWarning().noquote() << "scripts/sign:" << Describe(r);
    return r.exitCode == 0;
}

// Pins down the record byte by byte: 5 bytes of marker, 4 of length, 4 of CRC-32, then the image
// combined with a mask. The first three make up the 13 bytes that other tests reckon with. A
// change of this layout breaks the agreement between packer and updater.
void TestPack::record() {
    const QByteArray image = Pattern(600);
    const QByteArray rec = BuildPayloadRecord(image);
    QCOMPARE(rec.size(), 13 + 600);
    QCOMPARE(rec.left(5), PayloadMarker());
    // L = 600, then the image's CRC-32, both least significant byte first.
    const std::uint32_t crc = Crc32(
        {reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())});
    QCOMPARE(rec.mid(5, 4), QByteArray::fromHex("58020000"));
    // Each conversion to char keeps the lowest 8 bits of the shifted value: a CRC of 0x11223344
    // gives 44 33 22 11. The array is turned into a QByteArray with its length given, as any of
    // the bytes may be 0.
    const char check[] = {char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
    QCOMPARE(rec.mid(9, 4), QByteArray(check, 4));
    for (int j = 0; j < image.size(); ++j)
        QCOMPARE(std::uint8_t(rec[13 + j]), std::uint8_t(image[j]) ^ PayloadMask(std::size_t(j)));
}

// One row for each way to be refused. The last column needs to be a part of the message only.
// Every row expects exit status 1; errors in the command line itself end with 2 and are tested in
// toolConventions.
void TestPack::refusals_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("named"); // the file the message must name
    QTest::addColumn<QString>("message");

    // Takes plain string literals, which newRow's << operator turns into the QString columns. The
    // order of the << chain must match the columns added above.
    const auto row = [](const char* name, const char* program, const char* image,
                        const QStringList& options, const char* out, const char* named,
                        const char* message) {
        QTest::newRow(name) << program << image << options << out << named << message;
    };
    // The image.
    row("image over 512 KiB", "elf64", "big.bin", {}, "out", "image", "more than the 524288");
    row("image over 512 KiB, forced raw", "elf64", "big.bin", {"--raw"}, "out", "image",
        "524317 bytes, more than the 524288");
    row("empty image", "elf64", "empty.bin", {}, "out", "image", "empty file");
    row("image missing", "elf64", "missing.bin", {}, "out", "image", "cannot read image");
    // An empty image name stands for a folder: refusals() puts the folder "adir" in its place,
    // since an empty name makes no path to a fixture.
    row("image is a folder", "elf64", "", {}, "out", "image", "cannot read image");
    row("hex below the area", "elf64", "below.hex", {}, "out", "image", "line 2: data at");
    row("hex past the area", "elf64", "above.hex", {}, "out", "image", "line 2: data at");
    row("hex bad checksum", "elf64", "badsum.hex", {}, "out", "image", "line 3: bad checksum");
    row("hex bad checksum, Ctrl-Z at the end", "elf64", "badsum-ctrlz.hex", {}, "out", "image",
        "line 3: bad checksum");
    row("hex malformed line", "elf64", "malformed.hex", {}, "out", "image", "line 2: malformed");
    row("hex with a NUL", "elf64", "nul.hex", {}, "out", "image",
        "line 4: unexpected character 0x00");
    row("hex in UTF-16", "elf64", "utf16.hex", {}, "out", "image", "UTF-16 text");
    row("text that is not hex", "elf64", "text.txt", {}, "out", "image",
        "line 1 does not start with ':'");
    row("S-records", "elf64", "srec.s19", {}, "out", "image", "Motorola S-record");
    row("binary forced to hex", "elf64", "good.bin", {"--hex"}, "out", "image",
        "line 1: unexpected character 0x00");
    // The reproducer's format is now understood; its one byte leaves a header
    // the unit cannot identify.
    row("reproducer: blank header", "elf64", "repro.hex", {}, "out", "image",
        "not an application header the unit can identify: application name length byte "
        "(offset 16) is 255, not 5; version length byte (offset 22) is 255, not 6 "
        "(--allow-bad-header accepts it all the same)");
    // The program.
    row("program missing", "missing", "good.bin", {}, "out", "program", "cannot read program");
    row("program is text", "text.txt", "good.bin", {}, "out", "program",
        "not a program: neither an ELF nor a Windows executable");
    row("program is a raw image", "good.bin", "good.bin", {}, "out", "program", "not a program");
    row("program is an object file", "exit64.o", "good.bin", {}, "out", "program",
        "ELF object file, not a program");
    row("program is a shared library", "lib.so", "good.bin", {}, "out", "program",
        "shared library, not a program");
    row("program is a Windows DLL", "win.dll", "good.bin", {}, "out", "program",
        "Windows DLL, not a program");
    row("program is truncated", "truncated.elf", "good.bin", {}, "out", "program",
        "truncated ELF file");
    row("program without a section table", "notable.elf", "good.bin", {}, "out", "program",
        "no section table");
    row("program is big-endian", "bigendian.elf", "good.bin", {}, "out", "program",
        "big-endian ELF program");
    row("program already packed", "packed.elf", "good.bin", {}, "out", "program",
        "already carries a firmware record");
    row("program with an appended record", "appended.elf", "good.bin", {}, "out", "program",
        "already carries a firmware record");
    // Appended after the signature, the record would break it.
    row("program is signed", "signed.exe", "good.bin", {}, "out", "program",
        "signed program: pack the firmware in before signing");
    // Beyond the first 4 MiB the updater searches only the last part of its
    // file, where a whole record fits: a section followed by the rest of the
    // program is not found there.
    row("record beyond both parts searched", "overlimit.elf", "full.bin", {}, "out", "program",
        "would lie beyond the first 4194305 bytes and the last 524301 bytes");
    // The output.
    row("output in a missing folder", "elf64", "good.bin", {}, "nodir/out", "out", "cannot write");
    // "adir" is made by refusals() in its output folder, while "nodir" in the row above is not, so
    // one output path is a folder and the other has no folder to lie in.
    row("output is a folder", "elf64", "good.bin", {}, "adir", "out", "cannot write");
}

// Checks the whole promise of a refusal: exit status 1, one line on standard error that names the
// file at fault in quotes, nothing on standard output, and no file written or left over.
void TestPack::refusals() {
    QFETCH(QString, program);
    QFETCH(QString, image);
    QFETCH(QStringList, options);
    QFETCH(QString, out);
    QFETCH(QString, named);
    QFETCH(QString, message);
    // Only fixtures that could not be made cause a skip. A name such as "missing.bin" is not in
    // the list, so the rows about absent files do run.
    for (const QString& name : {program, image}) {
        if (missingFixtures.contains(name))
            QSKIP(qPrintable(name + " could not be made with this tool chain"));
    }

    QTemporaryDir outDir;
    QVERIFY(outDir.isValid());
    QVERIFY(QDir(outDir.path()).mkdir("adir"));
    // Taken before the run and compared at the end, so that a temporary file or a packed program
    // put beside the input is noticed as well.
    const QStringList before = QDir(fixtures.path()).entryList(QDir::Files);
    const QString programPath = Fixture(program);
    const QString imagePath = image.isEmpty() ? outDir.filePath("adir") : Fixture(image);
    const QString outPath = outDir.filePath(out);

    const Run r = RunPacker(options + QStringList{programPath, imagePath, "-o", outPath});
    QVERIFY2(r.exitCode == 1, qPrintable(Describe(r)));
    // Ending in a line feed and having just one means exactly one line, and not an empty one after
    // it.
    QVERIFY2(r.err.endsWith('\n') && r.err.count('\n') == 1, qPrintable(r.err));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    // The message has to blame the right file of the three, not merely to contain some path.
    const QString namedPath = named == "program" ? programPath
                              : named == "image" ? imagePath
                                                 : outPath;
    QVERIFY2(r.err.contains("\"" + namedPath + "\""), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
    // Nothing written, nothing left behind.
    QCOMPARE(QDir(outDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(QDir(fixtures.path()).entryList(QDir::Files), before);
}

// The column imageFile is what lies on disk, and image is what the program must carry afterwards.
// They differ where hex text is decoded. The number of warnings matters too: an empty list means
// that standard error must stay empty.
void TestPack::packs_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("imageFile");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QStringList>("warnings");

    const QByteArray raw = ValidHeader("1.2.3r") + Pattern(3000);
    QTest::newRow("raw into a 64-bit ELF program")
        << "elf64" << raw << QStringList() << raw << QStringList();
    QTest::newRow("raw into a 32-bit ELF program")
        << "elf32" << raw << QStringList() << raw << QStringList();
    QTest::newRow("raw onto a Windows program")
        << "win.exe" << raw << QStringList() << raw << QStringList();
    // The same image as hex text with a UTF-8 byte order mark, an empty first line, CR LF line
    // ends, empty lines at the end and a Ctrl-Z. None of this may change the decoded bytes or
    // cause a warning.
    QTest::newRow("hex as Windows tools write it")
        << "elf64"
        << "\xEF\xBB\xBF\r\n" + IntelHex(raw).replace("\n", "\r\n") + "\r\n\r\n\x1A"
        << QStringList() << raw << QStringList();
    QTest::newRow("hex forced") << "elf64" << IntelHex(raw) << QStringList{"--hex"} << raw
                                << QStringList();
    QTest::newRow("reproducer with --allow-bad-header")
        << "elf64" << OneByteHex << QStringList{"--allow-bad-header"} << QByteArray("\xAA")
        << QStringList{"application name length byte (offset 16) is 255, not 5",
                       "version length byte (offset 22) is 255, not 6"};
    // Three bytes do not reach offsets 16 and 22. The warnings expected here show that a byte past
    // the end of the image counts as 255.
    QTest::newRow("short header with --allow-bad-header")
        << "elf64" << QByteArray("\x00\x01\x02", 3) << QStringList{"--allow-bad-header"}
        << QByteArray("\x00\x01\x02", 3) << QStringList{"offset 16) is 255", "offset 22) is 255"};
    QTest::newRow("hex text forced raw")
        << "elf64" << IntelHex(raw) << QStringList{"--raw", "--allow-bad-header"} << IntelHex(raw)
        << QStringList{"is text, taken as raw bytes as --raw asks", "offset 16) is 58",
                       "offset 22) is 48"};
}

// Packs, then looks at the result from three sides: LocatePayload must find the image, the
// original program must be unchanged, and for ELF the standard tools must accept the file, also
// after strip.
void TestPack::packs() {
    QFETCH(QString, program);
    QFETCH(QByteArray, imageFile);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, image);
    QFETCH(QStringList, warnings);
    if (missingFixtures.contains(program))
        QSKIP(qPrintable(program + " could not be made with this tool chain"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString packed = dir.filePath("packed");
    QVERIFY(WriteFile(dir.filePath("image"), imageFile));
    const Run r =
        RunPacker(options + QStringList{Fixture(program), dir.filePath("image"), "-o", packed});
    QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
    const QStringList errLines = r.err.split('\n', Qt::SkipEmptyParts);
    // Comparing the counts first catches a warning too many and keeps the loop below within the
    // list.
    QCOMPARE(errLines.size(), warnings.size());
    for (int i = 0; i < warnings.size(); ++i) {
        QVERIFY2(errLines[i].startsWith("f20-pack: warning: ") && errLines[i].contains(warnings[i]),
                 qPrintable(errLines[i]));
    }
    QVERIFY2(r.out.contains(QStringLiteral(", %1 bytes").arg(image.size())), qPrintable(r.out));

    const CarriedFirmware result = LocatePayload(packed);
    QVERIFY(result.Found());
    QCOMPARE(result.Found()->Image(), image);

    const QByteArray original = ReadFile(Fixture(program));
    const QByteArray output = ReadFile(packed);
    const QByteArray record = BuildPayloadRecord(image);
    // A Windows program gets the record appended with nothing else changed, so whole-file equality
    // is the test. What follows concerns ELF sections and does not apply.
    if (program == "win.exe") {
        QCOMPARE(output, original + record);
        QVERIFY2(r.out.contains("(appended)"), qPrintable(r.out));
        return;
    }
    QVERIFY2(r.out.contains("(in its section .f20.firmware)"), qPrintable(r.out));
    // The program itself is untouched up to its old section table (the header
    // only gets the new table's place and size).
    const qsizetype table = SectionTableOffset(original);
    // Starts at 64, the size of a 64-bit ELF header; the 32-bit header is 52 bytes, so it is left
    // out as well. The range ends where the old section table began, as the new table may lie
    // elsewhere.
    QCOMPARE(output.mid(64, table - 64), original.mid(64, table - 64));
    // The standard tools read the section back and see nothing wrong.
    const Run sections = RunProgram("readelf", {"-S", "-W", packed});
    QVERIFY2(sections.exitCode == 0 && sections.err.isEmpty(), qPrintable(Describe(sections)));
    // Matches the row readelf prints for the section: type PROGBITS, address zero, any file
    // offset, then the size in hexadecimal. For the one-byte image the record is 14 bytes, so the
    // size has to read 00000e. Leading zeros are allowed for because the column width differs
    // between 32-bit and 64-bit programs.
    QVERIFY2(sections.out.contains(QRegularExpression(
                 QStringLiteral(R"(\.f20\.firmware\s+PROGBITS\s+0+\s+[0-9a-f]+\s+0*%1\b)")
                     .arg(record.size(), 0, 16))),
             qPrintable(sections.out));
    const Run all = RunProgram("readelf", {"-a", "-W", packed});
    QVERIFY2(all.exitCode == 0 && all.err.isEmpty(), qPrintable(all.err));
    // objcopy gets an output file of its own, since without one it would rewrite the packed
    // program that is still to be run and stripped.
    const Run dump =
        RunProgram("objcopy", {"--dump-section", ".f20.firmware=" + dir.filePath("rec"), packed,
                               dir.filePath("copy")});
    QVERIFY2(dump.exitCode == 0, qPrintable(Describe(dump)));
    QCOMPARE(ReadFile(dir.filePath("rec")), record);
    // The packed program still runs (where this machine runs its kind), also
    // once stripped, and keeps its record.
    const bool runs = RunProgram(Fixture(program), {}).exitCode == 0;
    // `runs` tells whether the unpacked program works on this machine at all. A 32-bit program may
    // not, and then nothing can be learnt from running the packed one.
    if (runs)
        QCOMPARE(RunProgram(packed, {}).exitCode, 0);
    // strip rewrites the file in place and may move what it keeps, which is why the record is
    // located anew afterwards.
    QCOMPARE(RunProgram("strip", {packed}).exitCode, 0);
    if (runs)
        QCOMPARE(RunProgram(packed, {}).exitCode, 0);
    const CarriedFirmware kept = LocatePayload(packed);
    QVERIFY(kept.Found());
    QCOMPARE(kept.Found()->Image(), image);
}

// --describe tells what the updater would find in a program, in words and as JSON alike:
// the image's name, version, length, CRC-32 and SHA-256, and where the record lies.
void TestPack::describe_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("image"); // empty: none carried
    QTest::addColumn<QString>("in");
    QTest::addColumn<bool>("isSigned");
    // Read back from the fixture instead of being built again. That is possible here because
    // initTestCase has run before any data function is called.
    const QByteArray full = ReadFile(Fixture("full.bin"));
    QTest::newRow("ELF program, in its section")
        << "packed.elf" << ValidHeader() << "section" << false;
    QTest::newRow("Windows program, appended")
        << "packed.exe" << ValidHeader() << "appended" << false;
    QTest::newRow("signed Windows program") << "signed.exe" << ValidHeader() << "appended" << true;
    QTest::newRow("large signed Windows program, a full image")
        << "bigsigned.exe" << full << "appended" << true;
    QTest::newRow("ELF program without firmware") << "elf64" << QByteArray() << "" << false;
    QTest::newRow("ELF program with a record appended by an old packer")
        << "appended.elf" << ValidHeader() << "appended" << false;
}

void TestPack::describe() {
    QFETCH(QString, program);
    QFETCH(QByteArray, image);
    QFETCH(QString, in);
    QFETCH(bool, isSigned);
    if (missingFixtures.contains(program))
        QSKIP(qPrintable(program + " could not be made with this tool chain"));
    const QString path = Fixture(program);
    const QByteArray file = ReadFile(path);

    // The JSON form is taken apart first, then the words are checked against the same expected
    // values, so the two outputs cannot drift apart unnoticed.
    const Run json = RunPacker({"--describe", path, "--json"});
    QVERIFY2(json.exitCode == 0 && json.err.isEmpty(), qPrintable(Describe(json)));
    QJsonParseError error;
    const QJsonObject d = QJsonDocument::fromJson(json.out.toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(json.out));
    const Run text = RunPacker({"--describe", path});
    QVERIFY2(text.exitCode == 0 && text.err.isEmpty(), qPrintable(Describe(text)));
    // Compares whole lines rather than searching the text, so extra words before or after the
    // wanted text make the check fail.
    const auto line = [&text](const QString& wanted) {
        return text.out.split('\n').contains(wanted);
    };

    const QString programSha = QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex();
    QCOMPARE(d["program"].toString(), path);
    // The kind is derived from the fixture's name: the Windows programs used here end in .exe and
    // the ELF ones do not.
    QCOMPARE(d["kind"].toString(), program.endsWith(".exe") ? "windows" : "elf");
    QCOMPARE(d["size"].toInteger(), file.size());
    QCOMPARE(d["sha256"].toString(), programSha);
    QVERIFY2(line("SHA-256: " + programSha), qPrintable(text.out));
    if (isSigned) {
        const QJsonObject signature = d["signature"].toObject();
        // The certificate table ends the file, after the record and the tool's padding.
        QCOMPARE(signature["offset"].toInteger() + signature["size"].toInteger(), file.size());
        // Certificate tables in Windows programs are aligned to 8 bytes, so a record of odd length
        // is followed by padding before the table.
        QVERIFY(signature["offset"].toInteger() % 8 == 0);
        QVERIFY(
            line(QStringLiteral("signature: Authenticode certificate table at offset %1, %2 bytes")
                     .arg(signature["offset"].toInteger())
                     .arg(signature["size"].toInteger())));
    } else {
        // Demands that the key is there with the value null. For a key left out, the object would
        // give an undefined value, for which isNull() is false.
        QVERIFY(d["signature"].isNull());
        QVERIFY(line("signature: none"));
    }
    if (image.isEmpty()) {
        QVERIFY(d["firmware"].isNull());
        QVERIFY2(line("firmware: none"), qPrintable(text.out));
        return;
    }
    const QJsonObject firmware = d["firmware"].toObject();
    const QByteArray record = BuildPayloadRecord(image);
    // Searches for the complete record with length, CRC and masked image, not just its marker, so
    // the offset compared below is that of this very image.
    const qsizetype at = file.indexOf(record);
    QVERIFY(at > 0);
    const QString crc = Hex32(Crc32(
        {reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())}));
    const QString imageSha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    const QString version = QString::fromLatin1(EmbeddedVersionText(image));
    QCOMPARE(firmware["application"].toString(), "F20AP");
    QCOMPARE(firmware["version"].toString(), version);
    QCOMPARE(firmware["length"].toInteger(), image.size());
    QCOMPARE(firmware["crc32"].toString(), crc);
    QCOMPARE(firmware["sha256"].toString(), imageSha);
    QCOMPARE(firmware["checked"].toBool(), true);
    const QJsonObject place = firmware["record"].toObject();
    QCOMPARE(place["offset"].toInteger(), at);
    QCOMPARE(place["size"].toInteger(), record.size());
    QCOMPARE(place["in"].toString(), in);
    // Holds the text form to the same values as the JSON above. Only the wording of the place
    // differs: "section" becomes "in its section .f20.firmware".
    for (const QString& wanted :
         {QStringLiteral("application: \"F20AP\""), "version: \"" + version + "\"",
          QStringLiteral("length: %1 bytes").arg(image.size()), "CRC-32: " + crc,
          "image SHA-256: " + imageSha,
          QStringLiteral("record: offset %1, %2 bytes, %3")
              .arg(at)
              .arg(record.size())
              .arg(in == "section" ? "in its section .f20.firmware" : "appended")})
        QVERIFY2(line(wanted), qPrintable(wanted + " not in:\n" + text.out));
}

// A signed program verifies with the CA that issued its certificate, and no longer once a
// byte of its firmware is changed: then the updater finds the record damaged too, and so
// does --describe. Bytes added after the signature leave a table that ends nothing.
void TestPack::signedProgramVerifies() {
    for (const QString program : {"signed.exe", "bigsigned.exe"}) {
        if (missingFixtures.contains(program))
            QSKIP("no throwaway certificate or osslsigncode here (scripts/deps installs them)");
    }
    // Trusts just the throwaway CA made with the fixtures, so no certificate installed on the
    // machine plays a part.
    const auto verify = [this](const QString& file) {
        return RunProgram("osslsigncode", {"verify", "-CAfile", Fixture("ca.pem"), "-in", file});
    };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString program : {"signed.exe", "bigsigned.exe"}) {
        const Run good = verify(Fixture(program));
        QVERIFY2(good.exitCode == 0, qPrintable(Describe(good)));
        QVERIFY(LocatePayload(Fixture(program)).Found());

        QByteArray changed = ReadFile(Fixture(program));
        const qsizetype at = changed.indexOf(PayloadMarker());
        // The image starts 13 bytes after the marker's first byte, so offset 40 is byte 27 of the
        // image, still inside even the smallest one of 29 bytes. Marker and length stay intact;
        // the record is therefore found, but its contents no longer fit its CRC, and it must count
        // as damaged, not as absent.
        changed[at + 40] = char(changed[at + 40] ^ 0x01);
        const QString changedPath = dir.filePath("changed-" + program);
        QVERIFY(WriteFile(changedPath, changed));
        const Run bad = verify(changedPath);
        QVERIFY2(bad.exitCode != 0, qPrintable(Describe(bad)));
        QVERIFY(LocatePayload(changedPath).Damaged());
        const Run described = RunPacker({"--describe", changedPath});
        QVERIFY2(described.exitCode == 1 && described.err.contains("damaged firmware record") &&
                     described.out.isEmpty(),
                 qPrintable(Describe(described)));

        const QString appendedPath = dir.filePath("appended-" + program);
        // The record itself is untouched here. The certificate table no longer reaches the end of
        // the file, and that alone must be reported as damage.
        QVERIFY(WriteFile(appendedPath, ReadFile(Fixture(program)) + "tail"));
        QVERIFY(LocatePayload(appendedPath).Damaged());
        const Run appended = RunPacker({"--describe", appendedPath, "--json"});
        QVERIFY2(appended.exitCode == 1 && appended.err.contains("damaged certificate table") &&
                     appended.out.isEmpty(),
                 qPrintable(Describe(appended)));
    }
}

// Without -o the result goes beside the program, under its name with ".packed" added, and the
// program itself must stay as it was.
void TestPack::defaultOutputAndPermissions() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath("program");
    QVERIFY(QFile::copy(Fixture("elf64"), program));
    // These flags make mode 0750, which differs from the usual 0755 in giving others no rights. A
    // packer that just set its own default mode would be noticed.
    const auto perms =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;
    QVERIFY(QFile::setPermissions(program, perms));
    QVERIFY(WriteFile(dir.filePath("image.bin"), ValidHeader()));

    const Run r = RunPacker({program, dir.filePath("image.bin")});
    QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
    QVERIFY2(r.out.contains("V3.1.4") && r.out.contains("29 bytes"), qPrintable(r.out));
    const QString packed = program + ".packed";
    QVERIFY(LocatePayload(packed).Found());
    // QFile::permissions also reports the rights of the current user through the User flags. They
    // are masked out because the set given to setPermissions above has only the owner's and the
    // group's.
    QCOMPARE(QFile::permissions(packed) &
                 ~QFile::Permissions(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             perms);
    QCOMPARE(ReadFile(program), ReadFile(Fixture("elf64")));
}

// A program larger than the part searched from the start (a sanitized build)
// carries its record in its last part, where the updater searches too.
void TestPack::packsBeyondTheStart() {
    for (const char* program : {"nearlimit.elf", "overlimit.elf"}) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString out = dir.filePath("out");
        const Run r = RunPacker({Fixture(program), Fixture("good.bin"), "-o", out});
        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
        const CarriedFirmware carried = LocatePayload(out);
        QVERIFY2(carried.Found(), program);
        QCOMPARE(carried.Found()->Length(), std::size_t(ValidHeader().size()));
    }
}

// Input and output are the same file here, so the packer must have read the program before it
// writes over it.
void TestPack::packsInPlace() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.filePath("program");
    QVERIFY(QFile::copy(Fixture("elf64"), program));
    QVERIFY(WriteFile(dir.filePath("image.bin"), ValidHeader()));
    QCOMPARE(RunPacker({program, dir.filePath("image.bin"), "-o", program}).exitCode, 0);
    const QByteArray packed = ReadFile(program);
    QVERIFY(LocatePayload(program).Found());
    // Packing twice is refused and leaves the file as it was.
    const Run again = RunPacker({program, dir.filePath("image.bin"), "-o", program});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains("already carries a firmware record"), qPrintable(again.err));
    // The refused second run must not have truncated or rewritten the file, although it was also
    // named as the output.
    QCOMPARE(ReadFile(program), packed);
}

// The strip column holds a whole command, to which the test adds the program's path; an empty list
// means no stripping. The last column is the text of a label that the update dialog must show.
void TestPack::strippedUpdaterShowsItsFirmware_data() {
    QTest::addColumn<bool>("pack");
    QTest::addColumn<QStringList>("strip");
    QTest::addColumn<QString>("shown");

    QTest::newRow("packed, strip") << true << QStringList{"strip"} << "9.8.7s";
    // As Debian's package build strips programs.
    QTest::newRow("packed, strip as dh_strip does")
        << true
        << QStringList{"strip", "--remove-section=.comment", "--remove-section=.note",
                       "--strip-unneeded"}
        << "9.8.7s";
    QTest::newRow("packed, not stripped") << true << QStringList() << "9.8.7s";
    // The label printer reports what the program shows, not what it is told.
    QTest::newRow("not packed, strip") << false << QStringList{"strip"} << "None";
}

void TestPack::strippedUpdaterShowsItsFirmware() {
    QFETCH(bool, pack);
    QFETCH(QStringList, strip);
    QFETCH(QString, shown);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Packed or copied into a temporary folder first: strip works in place and must not touch the
    // updater in the build folder, which other tests use.
    const QString program = dir.filePath("f20-updater");
    const QByteArray image = ValidHeader("9.8.7s") + Pattern(100000);
    if (pack) {
        QVERIFY(WriteFile(dir.filePath("image.bin"), image));
        const Run r =
            RunPacker({BuildDir() + "/f20-updater", dir.filePath("image.bin"), "-o", program});
        QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
    } else {
        QVERIFY(QFile::copy(BuildDir() + "/f20-updater", program));
    }
    if (!strip.isEmpty()) {
        const QByteArray before = ReadFile(program);
        const Run s = RunProgram(strip[0], strip.mid(1) + QStringList{program});
        QVERIFY2(s.exitCode == 0, qPrintable(Describe(s)));
        // Makes sure that strip really took something away. Otherwise the row would not show that
        // the record survives stripping.
        QVERIFY2(ReadFile(program).size() < before.size(), "strip removed nothing");
    }

    const CarriedFirmware result = LocatePayload(program);
    // Covers both directions: a packed program must carry the record, and an unpacked one must not
    // appear to carry any.
    QCOMPARE(result.Found() != nullptr, pack);
    if (pack)
        QCOMPARE(result.Found()->Image(), image);
    // --version names it too, without a display.
    const Run version = RunProgram(program, {"--version"});
    QCOMPARE(version.exitCode, 0);
    const auto crc = unsigned(Crc32(std::span(
        reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size()))));
    // The whole output is compared, so --version has to print exactly two lines: the project's
    // version, then the firmware with the CRC as eight hexadecimal digits, or that there is none.
    QCOMPARE(version.out,
             "f20-updater " F20_PROJECT_VERSION "\n" +
                 (pack ? QString::asprintf("carries F20AP 9.8.7s, CRC-32 0x%08X\n", crc)
                       : QString("carries no firmware\n")));

    Run run;
    const QStringList labels = ShownLabels(program, dir.path(), &run);
    QVERIFY2(run.exitCode == 0, qPrintable(Describe(run)));
    QVERIFY2(labels.contains("This program contains software version: ") && labels.contains(shown),
             qPrintable(labels.join(" | ")));
}

void TestPack::runsUnderMemoryLimit_data() {
    QTest::addColumn<QByteArray>("imageFile");
    // The header's 29 bytes and the pattern together make exactly FirmwareImageSize, the fullest
    // image. As hex text it is more than twice as long, since each byte takes two digits.
    const QByteArray image = ValidHeader() + Pattern(int(FirmwareImageSize) - 29);
    QTest::newRow("raw, full area") << image;
    QTest::newRow("hex, full area") << IntelHex(image);
}

void TestPack::runsUnderMemoryLimit() {
    if (AddressSanitizerBuild)
        QSKIP("the address sanitiser reserves more address space than the limit allows");
    QFETCH(QByteArray, imageFile);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteFile(dir.filePath("image"), imageFile));
    // The shell sets the limit, in KiB, and then becomes the packer through exec, so the test
    // process itself is not limited. The second "bash" is the script's $0; the arguments after it
    // form "$@". Because of the &&, the packer does not run at all if the limit cannot be set.
    const Run r = RunProgram("bash", {"-c", "ulimit -v 500000 && exec \"$@\"", "bash",
                                      BuildDir() + "/f20-pack", BuildDir() + "/f20-updater",
                                      dir.filePath("image"), "-o", dir.filePath("out")});
    QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
    QVERIFY(LocatePayload(dir.filePath("out")).Found());
}

// Under ever tighter limits the packer packs, or refuses for want of memory,
// or cannot even be loaded; it never dies of an exception.
void TestPack::outOfMemoryIsARefusal() {
    if (AddressSanitizerBuild)
        QSKIP("the address sanitiser reserves more address space than the limit allows");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteFile(dir.filePath("image.hex"),
                      IntelHex(ValidHeader() + Pattern(int(FirmwareImageSize) - 29))));
    // Counts the limits at which the packer refused, for the check after the loop.
    int refused = 0;
    // From 30000 to 120000 KiB in steps of 2000, 46 runs in all. The low end may be too small to
    // load the program, the high end may be enough to pack, and the refusals lie in between.
    for (int limitKiB = 30000; limitKiB <= 120000; limitKiB += 2000) {
        const Run r =
            RunProgram("bash", {"-c", "ulimit -v " + QString::number(limitKiB) + " && exec \"$@\"",
                                "bash", BuildDir() + "/f20-pack", BuildDir() + "/f20-updater",
                                dir.filePath("image.hex"), "-o", dir.filePath("out")});
        // 127 is the status when the dynamic loader cannot bring the program up. An uncaught
        // exception would end in a signal; as exec has replaced the shell, QProcess sees that as a
        // crash, the exit code stays -1 and the check fails.
        QVERIFY2(r.exitCode == 0 || r.exitCode == 1 || r.exitCode == 127,
                 qPrintable(QStringLiteral("limit %1 KiB: ").arg(limitKiB) + Describe(r)));
        if (r.exitCode == 1) {
            QVERIFY2(r.err == "f20-pack: not enough memory to pack \"" + dir.filePath("image.hex") +
                                  "\" into \"" + BuildDir() + "/f20-updater\"\n",
                     qPrintable(r.err));
            ++refused;
        }
    }
    // If every limit led to success or to a failed load, the loop would pass without having tested
    // a refusal. The range of limits then has to be adapted.
    QVERIFY2(refused > 0, "no limit made the packer run out of memory");
}

// The exit statuses are a convention shared by the tools: 0 for success, 1 for a failure while
// working, 2 for a wrong command line, the latter with a pointer to --help in the shared rows. For
// the bundled options -hV the first letter decides, so the usage is expected and not the version.
void TestPack::toolConventions_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // part of standard output
    QTest::addColumn<QString>("err"); // part of the one line on standard error

    const QString version = F20_PROJECT_VERSION;
    const QString missing = "/nonexistent/file.bin";
    for (const QString tool : {"f20-pack", "f20-sim", "f20-flash"}) {
        // Returns the address of the row, because a lambda's deduced return type drops the
        // reference and a row cannot be copied. Hence the * before each call.
        const auto row = [&tool](const QString& name) {
            return &QTest::newRow(qPrintable(tool + ": " + name));
        };
        *row("--help") << tool << QStringList{"--help"} << 0 << "Usage: " + tool << "";
        *row("-h") << tool << QStringList{"-h"} << 0 << "Usage: " + tool << "";
        *row("--version") << tool << QStringList{"--version"} << 0 << tool + " " + version + "\n"
                          << "";
        *row("-V") << tool << QStringList{"-V"} << 0 << tool + " " + version + "\n"
                   << "";
        *row("bundled short options") << tool << QStringList{"-hV"} << 0 << "Usage: " + tool << "";
        *row("unknown option") << tool << QStringList{"--bogus"} << 2 << ""
                               << tool + ": unknown option --bogus (see '" + tool + " --help')";
        *row("unknown short option") << tool << QStringList{"-Z"} << 2 << ""
                                     << tool + ": unknown option -Z (see '" + tool + " --help')";
        *row("--version with a value") << tool << QStringList{"--version=1"} << 2 << ""
                                       << "(see '" + tool + " --help')";
        *row("an argument after --") << tool << QStringList{"--", "--help"} << 2 << ""
                                     << "(see '" + tool + " --help')";
    }
    // The updater answers these before it looks for a display.
    QTest::newRow("f20-updater: --help")
        << "f20-updater" << QStringList{"--help"} << 0 << "Usage: f20-updater"
        << "";
    QTest::newRow("f20-updater: -V")
        << "f20-updater" << QStringList{"-V"} << 0 << "f20-updater " + version + "\n"
        << "";
    // The same trick for rows that belong to one tool. The row with file names after "--" expects
    // status 1 and not 2: the names are accepted although they look like options, and only reading
    // them fails.
    const auto row = [](const char* name) { return &QTest::newRow(name); };
    *row("f20-pack: no arguments") << "f20-pack" << QStringList() << 2 << ""
                                   << "f20-pack: expected PROGRAM and IMAGE (see 'f20-pack "
                                      "--help')";
    *row("f20-pack: one argument too many") << "f20-pack" << QStringList{"a", "b", "c"} << 2 << ""
                                            << "unexpected argument c";
    *row("f20-pack: files named like options after --")
        << "f20-pack" << QStringList{"--", "-program", "-image"} << 1 << ""
        << "-image";
    *row("f20-pack: -o without a file") << "f20-pack" << QStringList{"a", "b", "-o"} << 2 << ""
                                        << "missing value after '-o'";
    *row("f20-pack: empty -o") << "f20-pack" << QStringList{"a", "b", "-o", ""} << 2 << ""
                               << "-o needs an output file";
    *row("f20-pack: --raw and --hex")
        << "f20-pack" << QStringList{"--raw", "--hex", "a", "b"} << 2 << ""
        << "--raw and --hex exclude each other";
    *row("f20-pack: --describe with packing options")
        << "f20-pack" << QStringList{"--describe", "a", "-o", "b"} << 2 << ""
        << "--describe takes no --output";
    *row("f20-pack: --describe with an image")
        << "f20-pack" << QStringList{"--describe", "a", "b"} << 2 << ""
        << "unexpected argument b";
    *row("f20-pack: --json alone") << "f20-pack" << QStringList{"--json", "a", "b"} << 2 << ""
                                   << "--json goes with --describe";
    *row("f20-pack: --describe a missing file")
        << "f20-pack" << QStringList{"--describe", missing, "--json"} << 1 << ""
        << "cannot read program \"" + missing + "\"";
    *row("f20-pack: --describe a text file")
        << "f20-pack" << QStringList{"--describe", F20_SOURCE_DIR "/README.md"} << 1 << ""
        << "not a program";
    *row("f20-pack: unreadable file") << "f20-pack" << QStringList{missing, missing} << 1 << ""
                                      << "cannot read image \"" + missing + "\"";
    *row("f20-sim: bad value") << "f20-sim" << QStringList{"--boot-wait", "x"} << 2 << ""
                               << "invalid value 'x' for --boot-wait";
    *row("f20-sim: unreadable flash file")
        << "f20-sim" << QStringList{"--flash-in", missing} << 1 << ""
        << "cannot read flash file " + missing;
    *row("f20-sim: missing device")
        << "f20-sim" << QStringList{"--device", missing} << 1 << "" << missing;
}

// On success standard error must be empty, and on failure standard output must be, so that a
// script can tell results from complaints.
void TestPack::toolConventions() {
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const Run r = RunProgram(BuildDir() + "/" + tool, args);
    QVERIFY2(r.exitCode == exitCode, qPrintable(Describe(r)));
    QVERIFY2(r.out.contains(out), qPrintable(r.out));
    if (exitCode == 0) {
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        if (args == QStringList{"--help"})
            QVERIFY2(r.out.contains("Exit status: 0"), qPrintable(r.out));
    } else {
        QVERIFY2(r.out.isEmpty(), qPrintable(r.out));
        // One line that starts with the tool's own name, which tells the reader of a script's
        // output who is complaining.
        QVERIFY2(r.err.startsWith(tool + ": ") && r.err.count('\n') == 1 && r.err.endsWith('\n'),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(err), qPrintable(r.err));
    }
}

// A full disk or a closed pipe on standard output is a failure, not a success
// that printed nothing.
void TestPack::outputWriteError_data() {
    QTest::addColumn<QString>("tool");
    for (const char* tool : {"f20-pack", "f20-sim", "f20-flash", "f20-updater"}) {
        QTest::newRow(qPrintable(QString(tool) + " --help")) << tool;
    }
}

void TestPack::outputWriteError() {
    QFETCH(QString, tool);
    // On Linux each write to this device fails as if the disk were full, which brings about the
    // error without filling one.
    if (!QFile::exists("/dev/full"))
        QSKIP("no /dev/full here");
    // Uses QProcess directly, since RunProgram collects standard output through a pipe and a pipe
    // would not fail.
    QProcess p;
    p.setStandardOutputFile("/dev/full");
    p.start(BuildDir() + "/" + tool, {"--help"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QVERIFY2(err.startsWith(tool + ": cannot write to standard output") && err.count('\n') == 1,
             qPrintable(err));
}

// Started where no display can be reached, the updater says so in one line
// instead of aborting.
void TestPack::updaterWithoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes as well: if the caller had set it to offscreen, the updater would start
    // without any display and wait for a user.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    QTemporaryDir home;
    // An empty home folder keeps this run away from the settings of the person running the tests.
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path());
    const Run r = RunProgram(BuildDir() + "/f20-updater", {}, env, 30000, home.path());
    // An abort would end in a signal and leave the exit code at -1, so this also proves an orderly
    // end.
    QVERIFY2(r.exitCode == 1, qPrintable(Describe(r)));
    QVERIFY2(r.err.startsWith("f20-updater: no display") && r.err.count('\n') == 1,
             qPrintable(r.err));
}

void TestPack::markerAbsentFromPrograms_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("f20-updater") << BuildDir() + "/f20-updater";
    QTest::newRow("f20-pack") << BuildDir() + "/f20-pack";
    // The test program contains the same code for marker and record, and it is checked for the
    // same reason: a marker stored in plain form in the code would look like the start of a
    // record.
    QTest::newRow("this test") << QCoreApplication::applicationFilePath();
}

void TestPack::markerAbsentFromPrograms() {
    QFETCH(QString, path);
    VerifyNoPayloadRecord(path);
}

// A package signed as scripts/release --sign KEY signs it: scripts/sign minisign with the
// trusted comment naming the firmware `program` carries (as f20-pack --describe reads it), the
// key's password from the environment only. minisign -V takes the signature and its comment,
// and refuses it once a byte of the package has changed; a wrong password signs nothing and
// leaves no signature from before. The key is a throwaway one made in `work`.
void CheckMinisigned(const QString& package, const QString& program, const QString& work) {
    // A missing tool is a failure here, not a skip, since the release run is meant to cover the
    // signature. The checks in this function return from it alone, so the caller has to ask
    // whether the test has failed.
    QVERIFY2(!QStandardPaths::findExecutable("minisign").isEmpty(),
             "minisign is missing (scripts/deps installs it)");
    const QString password = "the throwaway key's password";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("F20_MINISIGN_PASSWORD", password);
    const QString publicKey = work + "/release.pub";
    const QString key = work + "/release.key";
    // minisign -G asks for the password twice, from standard input when it is no terminal.
    const Run made = RunProgram("bash",
                                {"-c",
                                 "printf '%s\\n%s\\n' \"$F20_MINISIGN_PASSWORD\" "
                                 "\"$F20_MINISIGN_PASSWORD\" | minisign -G -p \"$1\" -s \"$2\"",
                                 "bash", publicKey, key},
                                env);
    QVERIFY2(made.exitCode == 0, qPrintable(Describe(made)));

    const Run described = RunPacker({"--describe", program, "--json"});
    QCOMPARE(described.exitCode, 0);
    // Read from the program and not taken from the test's own constants, so the comment is built
    // in the same way as in a release.
    const QJsonObject firmware =
        QJsonDocument::fromJson(described.out.toUtf8()).object()["firmware"].toObject();
    QVERIFY2(!firmware.isEmpty(), qPrintable(described.out));
    const QString comment = QString("f20-updater %1 with firmware \"%2\" version \"%3\"")
                                .arg(F20_PROJECT_VERSION, firmware["application"].toString(),
                                     firmware["version"].toString());
    const QString sign = F20_SOURCE_DIR "/scripts/sign";
    const Run signedPackage = RunProgram(sign, {"minisign", key, comment, package}, env);
    QVERIFY2(signedPackage.exitCode == 0, qPrintable(Describe(signedPackage)));
    // Looks through both output streams, as the script must not repeat the password in a message
    // either.
    QVERIFY(!(signedPackage.out + signedPackage.err).contains(password));
    const QString signature = package + ".minisig";
    QVERIFY(QFile::exists(signature));

    const auto verify = [&publicKey](const QString& file) {
        return RunProgram("minisign", {"-V", "-p", publicKey, "-m", file});
    };
    const Run checked = verify(package);
    QVERIFY2(checked.exitCode == 0, qPrintable(Describe(checked)));
    // The script adds the package's file name to the comment it is given. As minisign signs the
    // comment too, it ties the signature to that name.
    QVERIFY2(checked.out.contains("Trusted comment: " + comment + ", file " +
                                  QFileInfo(package).fileName()),
             qPrintable(checked.out));
    QByteArray bytes = ReadFile(package);
    QVERIFY(!bytes.isEmpty());
    // One bit, a third of the way into the file. The index is below the size for any package that
    // is not empty, which is checked just before.
    bytes[bytes.size() / 3] = char(bytes[bytes.size() / 3] ^ 0x01);
    const QString changed = work + "/changed-" + QFileInfo(package).fileName();
    QVERIFY(WriteFile(changed, bytes));
    // minisign looks for the signature beside the file, under its name with .minisig added.
    // Without this copy the changed package would be refused for having no signature, which would
    // prove nothing.
    QVERIFY(QFile::copy(signature, changed + ".minisig"));
    const Run refused = verify(changed);
    QVERIFY2(refused.exitCode != 0, qPrintable("a changed package verifies: " + Describe(refused)));

    // Comes last on purpose: the signature of the good run is still there, so its absence
    // afterwards shows that the script removes an old one before it tries to sign.
    env.insert("F20_MINISIGN_PASSWORD", "not the password");
    const Run wrong = RunProgram(sign, {"minisign", key, comment, package}, env);
    QVERIFY2(wrong.exitCode != 0, qPrintable(Describe(wrong)));
    QVERIFY(!QFile::exists(signature));
}

// A release as docs/releases.md makes one: its own build folder with F20_FIRMWARE (a
// made-up image, as a Windows tool writes Intel HEX), installed stripped, and
// packaged. Slow (a build of its own), so run only by ctest's pack_release.
void TestPack::releaseBuild() {
    if (!qEnvironmentVariableIsSet("F20_RELEASE_TEST"))
        QSKIP("a build of its own; ctest runs it as pack_release");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Each failed check returns from the function early. With automatic removal off until the last
    // line, the build, the packages and the unpacked files of a failed run stay on disk to be
    // looked at.
    dir.setAutoRemove(false);
    const auto at = [&dir](const QString& name) { return dir.filePath(name); };
    const QByteArray image = ValidHeader("7.7.7r") + Pattern(40000);
    QVERIFY(WriteFile(at("firmware.hex"), IntelHex(image).replace("\n", "\r\n") + "\x1A"));
    // Runs one step with a default limit of 900000 ms, a quarter of an hour, as a full build takes
    // its time. The output is printed only when the step fails.
    const auto step = [](const QString& program, const QStringList& args, int timeoutMs = 900000) {
        const Run r =
            RunProgram(program, args, QProcessEnvironment::systemEnvironment(), timeoutMs);
        if (r.exitCode != 0)
            qWarning().noquote() << program << args.join(' ') << "\n" << Describe(r);
        return r;
    };
    const QString cmake = F20_CMAKE_COMMAND;
    // Configures with the generator, make program and compiler of the build this test belongs to,
    // all compiled in as macros, so the release build does not depend on what else the machine
    // would choose.
    QCOMPARE(step(cmake, {"-S", F20_SOURCE_DIR, "-B", at("build"), "-G", F20_CMAKE_GENERATOR,
                          "-DCMAKE_MAKE_PROGRAM=" F20_CMAKE_MAKE_PROGRAM,
                          "-DCMAKE_CXX_COMPILER=" F20_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=Release",
                          "-DF20_FIRMWARE=" + at("firmware.hex")})
                 .exitCode,
             0);
    QCOMPARE(step(cmake, {"--build", at("build"), "-j2"}).exitCode, 0);
    QVERIFY2(!QFile::exists(at("build/tests")), "a release folder builds no tests");
    QCOMPARE(step(cmake, {"--install", at("build"), "--prefix", at("stage"), "--strip"}).exitCode,
             0);

    const QStringList installed = {"bin/f20-updater",
                                   "bin/f20-pack",
                                   "bin/f20-sim",
                                   "bin/f20-flash",
                                   "share/applications/f20-updater.desktop",
                                   "share/icons/hicolor/scalable/apps/f20-updater.svg",
                                   "share/icons/hicolor/256x256/apps/f20-updater.png"};
    for (const QString& file : installed)
        QVERIFY2(QFile::exists(at("stage/" + file)), qPrintable(file));
    const QString updater = at("stage/bin/f20-updater");
    const Run sections = RunProgram("readelf", {"-S", "-W", updater});
    // .symtab is the symbol table that strip removes; its absence shows that --strip took effect.
    // The firmware section, not being a symbol table, has to survive the same step.
    QVERIFY2(!sections.out.contains(".symtab"), "the installed updater is not stripped");
    QVERIFY2(sections.out.contains(".f20.firmware"), qPrintable(sections.out));
    QCOMPARE(RunProgram(at("stage/bin/f20-pack"), {"--version"}).out,
             "f20-pack " F20_PROJECT_VERSION "\n");

    // Started as the menu entry starts it.
    const QString entry = QString::fromUtf8(ReadFile(at("stage/share/applications/"
                                                        "f20-updater.desktop")));
    // The pattern accepts a command of one word without arguments. What it captures is added to
    // the path of the installed programs below, so an absolute path in the entry would not work
    // here.
    const QRegularExpressionMatch exec =
        QRegularExpression("^Exec=(\\S+)$", QRegularExpression::MultilineOption).match(entry);
    QVERIFY2(exec.hasMatch(), qPrintable(entry));
    const Run validate =
        RunProgram("desktop-file-validate", {at("stage/share/applications/f20-updater.desktop")});
    QVERIFY2(validate.exitCode == 0 && validate.out.isEmpty(), qPrintable(Describe(validate)));
    QVERIFY(QDir().mkpath(at("home")));
    Run run;
    // Closed as by a logout, because the updater writes its settings on the way out and the next
    // check reads them.
    QStringList labels = ShownLabels(at("stage/bin/" + exec.captured(1)), at("home"), &run, true);
    QVERIFY2(run.exitCode == 0 && labels.contains("7.7.7r"),
             qPrintable(Describe(run) + labels.join(" | ")));
    // Installed, it keeps its settings in the per-user folder, never beside itself.
    QVERIFY2(ReadFile(at("home/config/" + UpdaterName + "/F20.INI")).contains("CommsPort=0"),
             ReadFile(at("home/config/" + UpdaterName + "/F20.INI")).constData());
    // The list is sorted by name and must match exactly, so a settings file written beside the
    // programs would show here too.
    QCOMPARE(QDir(at("stage/bin")).entryList(QDir::Files),
             QStringList({"f20-flash", "f20-pack", "f20-sim", "f20-updater"}));

    // The Debian package: the Qt 6 runtime, its platform plugins and the
    // forms' fonts among its dependencies, the stripped updater still carrying
    // its firmware.
    const QString cpack = F20_CPACK_COMMAND;
    const Run packaged =
        step(cpack, {"--config", at("build/CPackConfig.cmake"), "-G", "DEB", "-B", at("packages")});
    QCOMPARE(packaged.exitCode, 0);
    const QStringList debs = QDir(at("packages")).entryList({"*.deb"}, QDir::Files);
    // Exactly one package is expected; the checks below all work on that first entry.
    QCOMPARE(debs.size(), 1);
    const QString deb = at("packages/" + debs[0]);
    // Named with the firmware it carries (here without a label: the image's file name).
    QVERIFY2(debs[0].startsWith("f20-updater_" F20_PROJECT_VERSION "+firmware_"),
             qPrintable(debs[0]));
    const Run info = RunProgram("dpkg-deb", {"--info", deb});
    QCOMPARE(info.exitCode, 0);
    // Its version carries the firmware too, so that newer firmware is a newer
    // package, and its description names it.
    QVERIFY2(info.out.contains(QRegularExpression("^ Version: " F20_PROJECT_VERSION "\\+firmware$",
                                                  QRegularExpression::MultilineOption)),
             qPrintable(info.out));
    QVERIFY2(info.out.contains(" The programs carry the firmware firmware."), qPrintable(info.out));
    const QRegularExpressionMatch depends =
        QRegularExpression("^ Depends: (.*)$", QRegularExpression::MultilineOption).match(info.out);
    QVERIFY2(depends.hasMatch(), qPrintable(info.out));
    qInfo().noquote() << "Depends:" << depends.captured(1);
    // The pattern ties each name to the start of an entry in the list, so a longer name that
    // merely contains it does not count. A version condition may follow.
    for (const QString package : {"libqt6core6", "libqt6gui6", "libqt6widgets6",
                                  "libqt6serialport6", "qt6-qpa-plugins", "fonts-liberation2"})
        QVERIFY2(depends.captured(1).contains(QRegularExpression("(^|, )" + package + "\\b")),
                 qPrintable(package + " missing in: " + depends.captured(1)));
    // -x only unpacks the files into a folder. Nothing is installed, so this needs no root rights
    // and runs no package scripts.
    QCOMPARE(RunProgram("dpkg-deb", {"-x", deb, at("unpacked")}).exitCode, 0);
    // Uses the same home folder as the run of the installed updater, so it starts with the
    // settings that run has written, except that ShownLabels writes F20.INI anew for its own port.
    labels = ShownLabels(at("unpacked/usr/bin/f20-updater"), at("home"), &run, true);
    QVERIFY2(run.exitCode == 0 && labels.contains("7.7.7r"),
             qPrintable(Describe(run) + labels.join(" | ")));
    QVERIFY(!QFile::exists(at("unpacked/usr/bin/F20.INI")));
    for (const QString file :
         {"share/doc/f20-updater/copyright", "share/doc/f20-updater/changelog.gz",
          "share/man/man1/f20-updater.1.gz", "share/man/man1/f20-flash.1.gz",
          "share/man/man1/f20-pack.1.gz", "share/man/man1/f20-sim.1.gz",
          "share/bash-completion/completions/f20-flash",
          "share/bash-completion/completions/f20-pack",
          "share/bash-completion/completions/f20-sim"})
        QVERIFY2(QFile::exists(at("unpacked/usr/" + file)), qPrintable(file));

    // Debian's own checks: no error and no warning.
    const Run lint = RunProgram("lintian", {"--fail-on", "error,warning", deb},
                                QProcessEnvironment::systemEnvironment(), 600000);
    // The tool is told to fail on warnings too. Lesser tags do not fail the test and are only
    // printed below.
    QVERIFY2(lint.exitCode == 0, qPrintable(Describe(lint)));
    qInfo().noquote() << "lintian:" << (lint.out.isEmpty() ? "no tags" : lint.out);
    QVERIFY(QFile::exists(at("unpacked/usr/share/applications/f20-updater.desktop")));

    CheckMinisigned(deb, updater, dir.path());
    // A failed check inside CheckMinisigned returned just from that function. Leaving here keeps
    // the folder, as after any other failure.
    if (QTest::currentTestFailed())
        return;

    // Reached only when everything above has passed, so a good run leaves nothing behind.
    dir.setAutoRemove(true);
}

// The package's bash completion offers each long option the tool's --help
// lists, and no other: an option added to a tool and not to its completion
// is one a technician cannot complete.
void TestPack::completionsOfferEveryOption_data() {
    QTest::addColumn<QString>("tool");
    for (const char* tool : {"f20-flash", "f20-pack", "f20-sim"})
        QTest::newRow(tool) << QString(tool);
}

void TestPack::completionsOfferEveryOption() {
    QFETCH(QString, tool);
    // Collects the long options from any text, sorted and each once, so neither the order nor
    // repeated mentions matter. An option must end in a letter: "--port=NAME" gives "--port", and
    // a bare "--" gives nothing.
    const auto options = [](const QString& text) {
        static const QRegularExpression option(QStringLiteral("--[a-z][a-z-]*[a-z]"));
        QStringList found;
        for (auto it = option.globalMatch(text); it.hasNext();)
            found << it.next().captured();
        found.sort();
        found.removeDuplicates();
        return found;
    };
    const Run help = RunProgram(BuildDir() + "/" + tool, {"--help"});
    QCOMPARE(help.exitCode, 0);
    QFile completion(QStringLiteral(F20_SOURCE_DIR "/dist/bash-completion/") + tool);
    QVERIFY(completion.open(QIODevice::ReadOnly));
    // Equality works both ways: an option missing from the completion fails, and so does one the
    // tool no longer lists.
    QCOMPARE(options(QString::fromUtf8(completion.readAll())), options(help.out));
}

// f20-flash --port completes to the COM names and to the adapters present by
// the names that stay with them (/dev/serial/by-id), not to the virtual
// consoles /dev/tty0 to /dev/tty63. Run where /dev is a folder of the test's
// own (a mount namespace, as root), with bash-completion's two helpers stood in.
void TestPack::portCompletion_data() {
    // The column typed is the word under the cursor, and offered is the full list expected, in
    // order. For nothing typed that makes 19 entries: COM1 to COM16, auto, the adapter by its
    // lasting name and /dev/ttyUSB0.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("offered");
    const QString byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0";
    QStringList all;
    for (int n = 1; n <= 16; ++n)
        all << QString("COM%1").arg(n);
    all << "auto" << byId << "/dev/ttyUSB0";
    QTest::newRow("nothing typed") << "" << all;
    // Everything that starts with what was typed: COM1 itself and COM10 to COM16, but not COM2.
    QTest::newRow("COM1") << "COM1"
                          << QStringList({"COM1", "COM10", "COM11", "COM12", "COM13", "COM14",
                                          "COM15", "COM16"});
    QTest::newRow("a by-id path") << "/dev/serial/by-id/usb-F" << QStringList({byId});
    // A path typed out is still completed to itself if it exists, though the consoles are not
    // offered unasked. /dev/tty0 and /dev/tty63 do not start with it and stay out.
    QTest::newRow("another path") << "/dev/tty1" << QStringList({"/dev/tty1"});
}

void TestPack::portCompletion() {
    QFETCH(QString, typed);
    QFETCH(QStringList, offered);
    // Mounting over /dev needs root, and the separate mount namespace that unshare gives keeps the
    // machine's own /dev untouched.
    if (geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        QSKIP("a /dev of the test's own needs root and unshare");
    const QString script =
        "mount -t tmpfs none /dev || exit 77\n"
        "mkdir -p /dev/serial/by-id || exit 1\n"
        "touch /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0 /dev/ttyUSB0 "
        "/dev/tty0 /dev/tty1 /dev/tty63 || exit 1\n"
        "_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
        "_filedir() { :; }\n"
        "source \"$0\" || exit 1\n"
        "COMP_WORDS=(f20-flash --port \"$1\"); COMP_CWORD=2\n"
        "_f20_flash\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // With bash -c the first argument after the script becomes $0, here the completion file to
    // source, and the next one $1, the typed word. An empty word is passed on as such.
    const Run r = RunProgram("unshare", {"-m", "bash", "-c", script,
                                         F20_SOURCE_DIR "/dist/bash-completion/f20-flash", typed});
    if (r.exitCode == 77)
        QSKIP("no tmpfs can be mounted here");
    QVERIFY2(r.exitCode == 0, qPrintable(Describe(r)));
    // printf writes one empty line when nothing was offered; skipping empty parts turns that into
    // an empty list.
    QCOMPARE(r.out.split('\n', Qt::SkipEmptyParts), offered);
}

// The installed manual pages say more than --help: where the files live, the
// right to open a port, examples and the exit status, each in a section of its
// own as man readers expect.
void TestPack::manualPages_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("mentions");
    // The texts are searched in the page's source, not in its printed form. A hyphen is written
    // there as a backslash and a hyphen, hence the doubled backslashes in these literals.
    QTest::newRow("f20-flash") << "f20-flash"
                               << QStringList({"Corvane Avionics VHF transceiver/F20.INI",
                                               "F20\\-updates.csv", "usermod", "\\-\\-find",
                                               "\\-\\-read backup.hex", "\\-\\-loop"});
    QTest::newRow("f20-updater") << "f20-updater"
                                 << QStringList({"Corvane Avionics VHF transceiver/F20.INI",
                                                 "%LOCALAPPDATA%", "usermod", "log in again"});
}

void TestPack::manualPages() {
    QFETCH(QString, program);
    QFETCH(QStringList, mentions);
    const QString page = BuildDir() + "/dist/man/" + program + ".1.gz";
    if (!QFile::exists(page))
        QSKIP("no manual pages in this build (help2man missing)");
    const Run r = RunProgram("gzip", {"-dc", page});
    QCOMPARE(r.exitCode, 0);
    // The names are escaped because their leading dot would match any character in a pattern. With
    // the multiline option, ^ and $ tie each one to a whole line, so a mention within a sentence
    // does not pass for a section.
    for (const QString& section : {".SH FILES", ".SH PERMISSIONS", ".SH EXAMPLES",
                                   ".SH \"EXIT STATUS\"", ".SH \"SEE ALSO\""})
        QVERIFY2(r.out.contains(QRegularExpression("^" + QRegularExpression::escape(section) + "$",
                                                   QRegularExpression::MultilineOption)),
                 qPrintable(section));
    for (const QString& text : mentions)
        QVERIFY2(r.out.contains(text), qPrintable(text));
    // The version is the project's; what --version says of the firmware is not the page's.
    QVERIFY2(!r.out.contains("carries no firmware"), qPrintable(r.out.right(400)));
}

// Starts a QCoreApplication without any window system, so the tests run where there is no display.
// The application object is needed for the path of this program in markerAbsentFromPrograms_data.
QTEST_GUILESS_MAIN(TestPack)
#include "tst_pack.moc"
