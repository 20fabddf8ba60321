"""The sample-processing chain end to end: the stand-in player plays fixtures through the real DLL
with stored settings, and the output is measured: ReplayGain and preamp as level ratios, the
channel layouts of a 5.1 stream as mixing coefficients, the output format, and the hard limiter
sample by sample."""
import functools
import math
import operator
import struct
import unittest

from hostrun import play, read_wav


def settings_args(settings):
    args = []
    for setting in settings:
        args += ["--set", setting]
    return args


def play_ok(test, name, *settings):
    """Plays a fixture in fast mode with the given stored settings; (run, rate, channels, bits,
    samples)."""
    run = play(name, "--fast", *settings_args(settings))
    test.assertEqual(run.returncode, 0, run.stderr)
    test.assertEqual(run.errors(), [])
    return (run,) + read_wav(run.out)


def channel(samples, channels, index, start, count):
    """`count` frames of one channel from frame `start`, as floats."""
    return [float(v) for v in samples[start * channels + index:(start + count) * channels:channels]]


def dot(a, b):
    return math.fsum(map(operator.mul, a, b))


def rms(values):
    return math.sqrt(dot(values, values) / len(values))


def solve(matrix, vector):
    """Solves matrix x = vector by Gaussian elimination with partial pivoting."""
    n = len(vector)
    rows = [list(matrix[i]) + [vector[i]] for i in range(n)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(rows[r][col]))
        rows[col], rows[pivot] = rows[pivot], rows[col]
        for r in range(n):
            if r != col:
                factor = rows[r][col] / rows[col][col]
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[col])]
    return [rows[i][n] / rows[i][i] for i in range(n)]


def fit(target, sources):
    """Least-squares coefficients c with target ~ sum(c[k] * sources[k])."""
    gram = [[dot(a, b) for b in sources] for a in sources]
    return solve(gram, [dot(target, s) for s in sources])


def tone_amplitude(values, hz, rate):
    """Amplitude of the sinusoid at hz in values (a whole number of cycles long)."""
    n = len(values)
    w = 2.0 * math.pi * hz / rate
    c = math.fsum(v * math.cos(w * i) for i, v in enumerate(values))
    s = math.fsum(v * math.sin(w * i) for i, v in enumerate(values))
    return 2.0 * math.hypot(c, s) / n


def gain_of(db):
    """The linear factor of a gain in dB, with the single-precision 0.05 of the conversion."""
    exponent_factor = struct.unpack("f", struct.pack("f", 0.05))[0]
    return 10.0 ** (db * exponent_factor)


def limit(x):
    if x < -0.5:
        return 0.5 * math.tanh(2.0 * (x + 0.5)) - 0.5
    if x > 0.5:
        return 0.5 * (math.tanh(2.0 * (x - 0.5)) + 1.0)
    return x


def to_float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# The ReplayGain fixtures carry one steady tone; the middle two seconds of each are measured.
RG_RATE = 44100
RG_WINDOW = (RG_RATE // 2, 2 * RG_RATE)


def rg_level(test, name, *settings):
    _, rate, channels, _, samples = play_ok(test, name, *settings)
    test.assertEqual((rate, channels), (RG_RATE, 2))
    return rms(channel(samples, 2, 0, *RG_WINDOW) + channel(samples, 2, 1, *RG_WINDOW))


# (fixture, stored settings, the gain expected relative to rg_plain.ogg at the default settings)
RG_CASES = [
    ("rg_track.ogg", [], gain_of(-6)),
    ("rg_track.ogg", ["rg=0"], 1.0),
    ("rg_album.ogg", [], gain_of(-6)),
    ("rg_album.ogg", ["rg_mode=1"], gain_of(-9)),
    # Album mode on a file with only track fields takes the track gain.
    ("rg_track.ogg", ["rg_mode=1"], gain_of(-6)),
    ("rg_legacy.ogg", [], gain_of(-3)),
    ("rg_legacy.ogg", ["rg_mode=1"], gain_of(-9)),
    # The preamp, by default only where the file carries gain information.
    ("rg_track.ogg", ["preamp=60"], gain_of(0)),
    ("rg_plain.ogg", ["preamp=60"], 1.0),
    ("rg_track.ogg", ["rg=0", "preamp=60"], 1.0),
    ("rg_track.ogg", ["preamp=60", "preamp_rg=0"], gain_of(0)),
    ("rg_plain.ogg", ["preamp=-60", "preamp_rg=0"], gain_of(-6)),
    ("rg_plain.ogg", ["preamp=60", "preamp_rg=0", "rg_noclip=0"], gain_of(6)),
    # Clipping prevention: without a peak field the peak is taken as 0.99.
    ("rg_plain.ogg", ["preamp=60", "preamp_rg=0"], 1.0 / to_float32(0.99)),
    # A peak of 0.5 allows +6 dB; album peak 0.8 does not allow +3 dB.
    ("rg_track.ogg", ["preamp=120"], gain_of(6)),
    ("rg_album.ogg", ["rg_mode=1", "preamp=120"], 1.0 / to_float32(0.8)),
    ("rg_album.ogg", ["rg_mode=1", "preamp=120", "rg_noclip=0"], gain_of(3)),
    ("rg_legacy.ogg", ["preamp=120"], 1.0 / to_float32(0.9)),
    # The linear factor applies with ReplayGain off too, and no peak limits it.
    ("rg_lwing.ogg", [], 2.0),
    ("rg_lwing.ogg", ["rg=0"], 2.0),
    ("rg_lwing.ogg", ["preamp=-60"], 2.0 * gain_of(-6)),
]


@functools.cache
def plain_level():
    """The level of rg_plain.ogg at the default settings: gain 1."""
    level = rg_level(unittest.TestCase(), "rg_plain.ogg")
    # The tone sits at -12 dBFS: the comparisons are not made on silence.
    assert level > 0.2 * 32767 / math.sqrt(2), level
    return level


class ReplayGain(unittest.TestCase):
    def test_output_level_follows_gain_preamp_and_peak(self):
        plain = plain_level()
        for name, settings, gain in RG_CASES:
            with self.subTest(name=name, settings=settings):
                ratio = rg_level(self, name, *settings) / plain
                self.assertAlmostEqual(ratio, gain, delta=0.01 * gain)

    def test_gain_is_recomputed_for_every_link(self):
        # Three links of three seconds: -6 dB, no information, -12 dB (as an album gain only).
        cases = [
            ([], [gain_of(-6), 1.0, gain_of(-12)]),
            # The preamp applies only to the links that carry gain information.
            (["preamp=60"], [gain_of(0), 1.0, gain_of(-6)]),
            (["preamp=60", "preamp_rg=0", "rg_noclip=0"], [gain_of(0), gain_of(6), gain_of(-6)]),
        ]
        plain = plain_level()
        for settings, gains in cases:
            with self.subTest(settings=settings):
                run, rate, channels, _, samples = play_ok(self, "chained_rg.ogg", *settings)
                self.assertEqual(len(run.named("open")), 1)
                self.assertEqual((rate, channels), (RG_RATE, 2))
                for link, gain in enumerate(gains):
                    start = link * 3 * RG_RATE + RG_WINDOW[0]
                    level = rms(channel(samples, 2, 0, start, RG_WINDOW[1]) +
                                channel(samples, 2, 1, start, RG_WINDOW[1]))
                    self.assertAlmostEqual(level / plain, gain, delta=0.01 * gain, msg=f"link {link}")


# six.ogg: Vorbis order FL FC FR BL BR LFE, each channel its own tone.
SIX_TONES = [440.0, 660.0, 550.0, 330.0, 770.0, 110.0]
SIX_RATE = 48000
# One second from the second second on: a whole number of cycles of every tone.
SIX_WINDOW = (SIX_RATE, SIX_RATE)
# Half the level, so that no downmix comes near full scale.
QUIET = ["preamp=-60", "preamp_rg=0", "dither=0"]
CENTRE = 0.707
SIDE = 10.0 ** 0.075


def six_matrix(mode, order):
    """Rows: output channels; columns: the weight of each source channel (stream order)."""
    fr, fc = (2, 1) if order == 0 else (1, 2)
    fl, bl, br, lfe = 0, 3, 4, 5

    def row(**weights):
        r = [0.0] * 6
        for index, weight in weights.values():
            r[index] += weight
        return r

    if mode == 0:
        return [[1.0 if i == j else 0.0 for j in range(6)] for i in range(6)]
    if mode == 1:
        return [[1.0 if j == source else 0.0 for j in range(6)] for source in (fl, fr, fc, lfe, bl, br)]
    if mode == 2:
        return [row(a=(fl, 1.0), b=(fc, CENTRE), c=(lfe, CENTRE)),
                row(a=(fr, 1.0), b=(fc, CENTRE), c=(lfe, CENTRE)),
                row(a=(bl, 1.0)), row(a=(br, 1.0))]
    if mode == 3:
        return [row(a=(fl, 1.0), b=(fc, CENTRE), c=(bl, -CENTRE), d=(br, -CENTRE), e=(lfe, CENTRE)),
                row(a=(fr, 1.0), b=(fc, CENTRE), c=(bl, CENTRE), d=(br, CENTRE), e=(lfe, CENTRE))]
    if mode == 4:
        return [row(a=(fl, 1.0), b=(fc, CENTRE), c=(bl, -CENTRE * SIDE), d=(br, -CENTRE / SIDE), e=(lfe, CENTRE)),
                row(a=(fr, 1.0), b=(fc, CENTRE), c=(bl, CENTRE / SIDE), d=(br, CENTRE * SIDE), e=(lfe, CENTRE))]
    return [[1.0 / 6] * 6]


class ChannelLayouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run = play("six.ogg", "--fast", *settings_args(QUIET + ["mc6_dm=0"]))
        assert run.returncode == 0, run.stderr
        rate, channels, _, samples = read_wav(run.out)
        assert (rate, channels) == (SIX_RATE, 6)
        cls.sources = [channel(samples, 6, k, *SIX_WINDOW) for k in range(6)]

    def test_left_as_is_keeps_the_stream_order(self):
        for k, source in enumerate(self.sources):
            amplitudes = [tone_amplitude(source, hz, SIX_RATE) for hz in SIX_TONES]
            self.assertEqual(max(range(6), key=lambda i: amplitudes[i]), k)
            self.assertLess(sorted(amplitudes)[-2], 0.01 * amplitudes[k])

    def check_mix(self, settings, expected):
        run, rate, channels, bits, samples = play_ok(self, "six.ogg", *(QUIET + settings))
        self.assertEqual(run.named("open"), [[str(SIX_RATE), str(len(expected)), "16"]])
        self.assertEqual((rate, channels, bits), (SIX_RATE, len(expected), 16))
        for out, weights in enumerate(expected):
            measured = fit(channel(samples, channels, out, *SIX_WINDOW), self.sources)
            for source, (got, want) in enumerate(zip(measured, weights)):
                self.assertAlmostEqual(got, want, delta=0.01,
                                       msg=f"output {out}, source {source}: {[round(m, 4) for m in measured]}")

    def test_every_conversion_in_both_source_orders(self):
        for mode in range(6):
            for order in (0, 1):
                with self.subTest(mc6_dm=mode, mc6_map=order):
                    self.check_mix([f"mc6_dm={mode}", f"_mc6_map={order}"], six_matrix(mode, order))

    def test_mono_averages_all_six_channels_whatever_the_conversion(self):
        for mode in (0, 3):
            with self.subTest(mc6_dm=mode):
                self.check_mix(["mono=1", f"mc6_dm={mode}"], [[1.0 / 6] * 6])


class OtherChannelCounts(unittest.TestCase):
    def test_ignore_the_six_channel_settings(self):
        for name in ("stereo44.ogg", "mono.ogg"):
            with self.subTest(name):
                _, _, _, _, plain = play_ok(self, name, "dither=0")
                for settings in (["mc6_dm=1", "_mc6_map=1"], ["mc6_dm=3"], ["mc6_dm=5"]):
                    _, _, _, _, mixed = play_ok(self, name, "dither=0", *settings)
                    self.assertTrue(mixed == plain, settings)

    def test_mono_on_stereo_averages_the_two_channels(self):
        _, rate, _, _, stereo = play_ok(self, "stereo44.ogg", "dither=0")
        run, _, channels, _, mono = play_ok(self, "stereo44.ogg", "dither=0", "mono=1")
        self.assertEqual(run.named("open"), [["44100", "1", "16"]])
        self.assertEqual(channels, 1)
        window = (rate, rate)
        sources = [channel(stereo, 2, k, *window) for k in range(2)]
        measured = fit(channel(mono, 1, 0, *window), sources)
        for got in measured:
            self.assertAlmostEqual(got, 0.5, delta=0.005)


class OutputFormat(unittest.TestCase):
    def test_bit_depth_follows_bps_and_keeps_the_level(self):
        # (stored bps, bits opened); stored values out of range are clamped at load.
        cases = [("0", 8), ("1", 16), ("2", 24), ("7", 24), ("-1", 8)]
        levels = {}
        for bps, bits in cases:
            with self.subTest(bps=bps):
                run, rate, channels, got_bits, samples = play_ok(self, "stereo44.ogg", f"bps={bps}")
                self.assertEqual(run.named("open"), [["44100", "2", str(bits)]])
                self.assertEqual((rate, channels, got_bits), (44100, 2, bits))
                full_scale = 2 ** (bits - 1) - 1
                levels[bps] = rms(channel(samples, 2, 0, 44100, 44100)) / full_scale
        for bps, level in levels.items():
            self.assertAlmostEqual(level, levels["1"], delta=0.02 * levels["1"], msg=f"bps {bps}")


class HardLimiter(unittest.TestCase):
    # stereo44.ogg peaks at -6 dBFS; +12 dB takes it to about twice full scale.
    LOUD = ["preamp=120", "preamp_rg=0", "rg_noclip=0", "dither=0"]

    def test_loud_samples_bend_below_full_scale(self):
        _, _, _, _, reference = play_ok(self, "stereo44.ogg", "bps=2", "dither=0")
        _, _, _, bits, limited = play_ok(self, "stereo44.ogg", "hardlimit=1", *self.LOUD)
        self.assertEqual(bits, 16)
        self.assertEqual(len(limited), len(reference))
        gain = to_float32(gain_of(12))
        worst = 0
        for ref, out in zip(reference, limited):
            expected = math.trunc(to_float32(limit(ref / 8388607.0 * gain) * 32767.0))
            worst = max(worst, abs(out - expected))
        self.assertLessEqual(worst, 2)
        peak_in = max(abs(v) for v in reference) / 8388607.0
        self.assertGreater(peak_in * gain, 1.5)
        self.assertAlmostEqual(max(abs(v) for v in limited), limit(peak_in * gain) * 32767.0, delta=2)
        self.assertLess(max(limited), 32767)
        self.assertGreater(min(limited), -32767)

    def test_without_the_limiter_the_same_gain_clips(self):
        _, _, _, _, clipped = play_ok(self, "stereo44.ogg", *self.LOUD)
        self.assertGreater(clipped.count(32767), 1000)
        self.assertGreater(clipped.count(-32768), 1000)


if __name__ == "__main__":
    unittest.main()
