// The fake world of sim/world: fixed seeds of every profile keep each invariant, a seed replays
// its run byte for byte, and each fault that the program once had is found again from seeds
// alone once its mend is taken away, so that the world is known to see what it looks for.
#include "ProgramState.h"
#include "sim/world/Rng.h"
#include "sim/world/World.h"

#include <QTest>

using namespace f20world;

Q_DECLARE_METATYPE(f20world::Profile)
Q_DECLARE_METATYPE(f20world::SessionWiring)

namespace {

// Enough seeds per profile to meet every kind of fault a few times, few enough that the
// sanitized build runs them all in well under a minute; scripts/simulate runs millions.
constexpr int SeedsPerProfile = 1000;
constexpr int CleanSeeds = 300;
constexpr std::uint64_t Stream = 29;
// Each undone mend is found within a few hundred runs (docs/simulation.md); a world that
// needs far more has lost its sight.
constexpr int RunsToFindUndoneMend = 3000;
constexpr int ReplayedSeeds = 20;

Profile Mixed(bool verify) {
    Profile p;
    p.mixed = true;
    p.verify = verify;
    return p;
}

QString Failure(const Scenario& s, const RunResult& r, const SessionWiring& wiring) {
    QString text = QStringLiteral("broken: %1\n").arg(QString::fromStdString(r.broken.front()));
    for (const std::string& d : r.details)
        text += QString::fromStdString("  " + d + "\n");
    text += QStringLiteral("shrunk schedule:\n") +
            QString::fromStdString(Report(Shrink(s, wiring, r.broken.front())));
    return text;
}

} // namespace

class TestWorld : public QObject {
    Q_OBJECT

private slots:
    void seedsKeepInvariants_data() {
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<int>("seeds");
        Profile clean;
        Profile noisy;
        noisy.bitErrorRate = 1e-4;
        Profile strays;
        strays.straysPerSecond = 1;
        strays.verify = true;
        Profile large = Mixed(false);
        large.minBlocks = 30;
        large.maxBlocks = 40;
        QTest::newRow("mixed faults") << Mixed(false) << SeedsPerProfile;
        QTest::newRow("mixed faults, read back") << Mixed(true) << SeedsPerProfile;
        QTest::newRow("bit errors 1e-4") << noisy << SeedsPerProfile;
        QTest::newRow("a stray byte a second, read back") << strays << SeedsPerProfile;
        QTest::newRow("larger images, mixed faults") << large << CleanSeeds;
        QTest::newRow("no faults") << clean << CleanSeeds;
    }
    void seedsKeepInvariants() {
        QFETCH(Profile, profile);
        QFETCH(int, seeds);
        ProgramStateGuard state;
        const bool faultless =
            !profile.mixed && profile.bitErrorRate == 0 && profile.straysPerSecond == 0;
        for (int i = 0; i < seeds; ++i) {
            const Scenario s = DrawScenario(SeedOf(Stream, std::uint64_t(i)), profile);
            const RunResult r = RunWorld(s);
            if (!r.broken.empty())
                QFAIL(qPrintable(Failure(s, r, {})));
            // Without faults every run loads, whatever the clocks (the session's slack covers
            // UARTs up to 3 % fast), buffers and write time; the read-back fails it only
            // where a block the run skips as blank still holds the unit's older data.
            if (!faultless || (r.Succeeded() && r.unitMatches) ||
                (r.verify == VerifyOutcome::StaleBlank && r.blankHoldsOlder && r.unitMatches))
                continue;
            QFAIL(qPrintable(QStringLiteral("a run without faults ended %1:\n%2")
                                 .arg(OutcomeName(r.outcome), QString::fromStdString(Report(s)))));
        }
    }

    // Seeds that once broke an invariant, each a row with the profile it was found in.
    void foundSeedKeepsInvariants_data() {
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<Profile>("profile");
        Profile largeVerify = Mixed(true);
        largeVerify.maxBlocks = 40;
        // A unit that stores block 2 wrongly and does not answer it, and a stray 0x0D that
        // answers for it: the unit's fault, not the program's.
        QTest::newRow("noise answers a block stored wrongly")
            << quint64(7296779255349380807ULL) << Mixed(false);
        QTest::newRow("noise answers a block stored wrongly, read back")
            << quint64(8587151946746778219ULL) << largeVerify;
    }
    void foundSeedKeepsInvariants() {
        QFETCH(quint64, seed);
        QFETCH(Profile, profile);
        ProgramStateGuard state;
        const Scenario s = DrawScenario(seed, profile);
        const RunResult r = RunWorld(s);
        if (!r.broken.empty())
            QFAIL(qPrintable(Failure(s, r, {})));
        QCOMPARE(r.outcome, Outcome::Loaded);
        QVERIFY(!r.unitMatches);
        QVERIFY(r.causes & UnitStoredWrong);
    }

    // Seeds of the mixed profile with the read-back: a unit that stored a block wrongly, and
    // noise during the read-back. Reading a differing span again until one read matched let
    // both pass for loaded and verified; the read that differs fails them.
    void readBackFindsABlockStoredWrongly_data() {
        QTest::addColumn<quint64>("seed");
        QTest::newRow("seed 10648112422085064302") << quint64(10648112422085064302ULL);
        QTest::newRow("seed 9894069962181127508") << quint64(9894069962181127508ULL);
    }
    void readBackFindsABlockStoredWrongly() {
        QFETCH(quint64, seed);
        ProgramStateGuard state;
        const Scenario s = DrawScenario(seed, Mixed(true));
        const RunResult r = RunWorld(s);
        if (!r.broken.empty())
            QFAIL(qPrintable(Failure(s, r, {})));
        QVERIFY(r.causes & UnitStoredWrong);
        QVERIFY(!r.unitMatches);
        QCOMPARE(r.verify, VerifyOutcome::Differs);
        QVERIFY(!r.WronglyLoaded());
    }

    // Seeds without faults whose unit answers within a millisecond or two while the program's
    // UART runs fast (2.8 %): with a slack of 8 bytes (0.8 %) their real acknowledgement was
    // taken for noise and the run failed by time-out; the 3 % slack lets it count.
    void promptUnitBehindAFastUartLoads_data() {
        QTest::addColumn<quint64>("seed");
        QTest::newRow("seed 17669272792383525413") << quint64(17669272792383525413ULL);
        QTest::newRow("seed 7798850587702572260") << quint64(7798850587702572260ULL);
    }
    void promptUnitBehindAFastUartLoads() {
        QFETCH(quint64, seed);
        ProgramStateGuard state;
        const RunResult r = RunWorld(DrawScenario(seed, Profile{}));
        QVERIFY(r.broken.empty());
        QCOMPARE(r.outcome, Outcome::Loaded);
        QVERIFY(r.unitMatches);
    }

    void seedReplaysItsRun() {
        ProgramStateGuard state;
        std::uint64_t previous = 0;
        for (int i = 0; i < ReplayedSeeds; ++i) {
            const Scenario s = DrawScenario(SeedOf(Stream, std::uint64_t(i)), Mixed(true));
            const RunResult first = RunWorld(s);
            const RunResult again = RunWorld(DrawScenario(s.seed, Mixed(true)));
            QCOMPARE(again.trace, first.trace);
            QCOMPARE(again.outcome, first.outcome);
            QVERIFY(first.trace != previous);
            previous = first.trace;
        }
    }

    // The faults found from outside, each with its mend taken away in the way the session is
    // driven: the bytes of a receive event behind a completed reply handed on, no line timing
    // at all, and a line reported without byte time (as a pseudo-terminal was).
    void undoneMendIsFound_data() {
        QTest::addColumn<SessionWiring>("wiring");
        QTest::addColumn<QString>("invariant");
        QTest::newRow("bytes behind an acknowledgement")
            << SessionWiring{LineRule::Timed, true} << "answer-before-send";
        QTest::newRow("a stray CR during a block")
            << SessionWiring{LineRule::Untimed, false} << "ack-before-arrival";
        QTest::newRow("a CR on a line without byte time")
            << SessionWiring{LineRule::NoByteTime, false} << "ack-before-arrival";
    }
    void undoneMendIsFound() {
        QFETCH(SessionWiring, wiring);
        QFETCH(QString, invariant);
        ProgramStateGuard state;
        for (int i = 0; i < RunsToFindUndoneMend; ++i) {
            const Scenario s = DrawScenario(SeedOf(Stream, std::uint64_t(i)), Mixed(false));
            const RunResult r = RunWorld(s, wiring);
            if (std::find(r.broken.begin(), r.broken.end(), invariant.toStdString()) ==
                r.broken.end())
                continue;
            qInfo("found after %d runs, seed %llu", i + 1, (unsigned long long)s.seed);
            // The same seed with the session as the program drives it breaks nothing.
            const RunResult mended = RunWorld(s);
            if (!mended.broken.empty())
                QFAIL(qPrintable(Failure(s, mended, {})));
            return;
        }
        QFAIL("not found");
    }
};

QTEST_GUILESS_MAIN(TestWorld)
#include "tst_world.moc"
