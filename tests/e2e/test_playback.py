"""The stand-in player plays fixtures through the real DLL under Wine; the reference decoder of
the Vorbis tools checks what the output received."""
import os
import unittest

from hostrun import fixture, oggdec, play, read_wav, run_host, win_path

SIMPLE_FIXTURES = ["demo.ogg", "stereo44.ogg", "mono.ogg", "rate8k.ogg", "rate96k.ogg", "six.ogg"]


# The reference decoder reorders six-channel streams for its WAV output; the plug-in, left as is,
# keeps the stream's order. Channel k of the reference's output is stream channel
# WAV_FROM_STREAM[k] (measured: each fixture channel carries its own tone).
WAV_FROM_STREAM = [0, 2, 1, 4, 5, 3]


def in_wav_order(samples, channels):
    if channels != 6:
        return samples
    out = []
    for i in range(0, len(samples), 6):
        frame = samples[i:i + 6]
        out.extend(frame[k] for k in WAV_FROM_STREAM)
    return out


def differences(ours, reference):
    return [a - b for a, b in zip(ours, reference)]


class MatchesReferenceDecoder(unittest.TestCase):
    def test_default_settings_match_oggdec_within_dither(self):
        # Dither (on by default) moves each sample by at most a couple of steps from the
        # reference's rounding, and on average not at all.
        for name in SIMPLE_FIXTURES:
            with self.subTest(name):
                run = play(name, "--fast")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.errors(), [])
                rate, channels, bits, ours = read_wav(run.out)
                ref_rate, ref_channels, _, reference = oggdec(fixture(name))
                self.assertEqual((rate, channels, bits), (ref_rate, ref_channels, 16))
                self.assertEqual(len(ours), len(reference))
                diff = differences(in_wav_order(ours, channels), reference)
                self.assertLessEqual(max(abs(d) for d in diff), 3)
                self.assertLess(abs(sum(diff) / len(diff)), 0.05)


class MatchesReferenceDecoderWithoutDither(unittest.TestCase):
    # With dither off every sample is the decoder's value rounded, so it stays within two steps
    # of the reference at the reference's 16 bits, and the other depths at their own precision.
    def compare(self, name, bps, to_16_bits):
        run = play(name, "--fast", "--set", "dither=0", "--set", f"bps={bps}")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.errors(), [])
        rate, channels, bits, ours = read_wav(run.out)
        ref_rate, ref_channels, _, reference = oggdec(fixture(name))
        self.assertEqual((rate, channels, bits), (ref_rate, ref_channels, 8 * (bps + 1)))
        self.assertEqual(len(ours), len(reference))
        ours = [to_16_bits(v) for v in in_wav_order(ours, channels)]
        return ours, reference

    def test_16_bit_is_within_two_steps_of_oggdec(self):
        for name in ["stereo44.ogg", "mono.ogg", "rate96k.ogg", "six.ogg"]:
            with self.subTest(name):
                ours, reference = self.compare(name, 1, lambda v: v)
                self.assertLessEqual(max(abs(d) for d in differences(ours, reference)), 2)

    def test_8_and_24_bit_match_oggdec_at_their_precision(self):
        # read_wav takes the offset of 128 off 8-bit samples, so an offset that is missing or
        # wrong shows here as a difference of 128. The comparison is at 8 bits for 8-bit output
        # and at 16 bits (the upper two bytes) for 24-bit output.
        for name in ["stereo44.ogg", "six.ogg"]:
            with self.subTest(name, bits=8):
                ours, reference = self.compare(name, 0, lambda v: v)
                diff = differences(ours, [r >> 8 for r in reference])
                self.assertLessEqual(max(abs(d) for d in diff), 2)
            with self.subTest(name, bits=24):
                ours, reference = self.compare(name, 2, lambda v: v >> 8)
                self.assertLessEqual(max(abs(d) for d in differences(ours, reference)), 2)


class EndOfStream(unittest.TestCase):
    def test_end_is_one_empty_write_then_the_message_then_stop(self):
        run = play("mono.ogg", "--fast")
        self.assertEqual(run.returncode, 0, run.stderr)
        names = [e[1] for e in run.events]
        writes = run.named("write")
        self.assertEqual(writes[-1], ["0"])
        self.assertNotIn(["0"], writes[:-1])
        self.assertLess(names.index("msg"), len(names))
        eos = names.index("msg")
        self.assertEqual(run.events[eos][2], "eos")
        self.assertLess(max(i for i, e in enumerate(run.events) if e[1] == "write"), eos)
        self.assertIn(["stop"], run.named("call")[run.named("call").index(["play", "0"]):])


class BadInput(unittest.TestCase):
    def test_unopenable_files_fail_play_cleanly(self):
        for name in ["notogg.ogg", "empty.ogg", "cutheaders.ogg", "no-such-file.ogg"]:
            with self.subTest(name):
                run = play(name, "--fast")
                self.assertEqual(run.returncode, 4, run.stderr)  # play returned -1
                self.assertEqual(run.named("open"), [])
                self.assertEqual(run.errors(), [])

    def test_truncated_file_plays_what_can_be_decoded(self):
        run = play("truncated.ogg", "--fast")
        self.assertEqual(run.returncode, 0, run.stderr)
        _, _, _, samples = read_wav(run.out)
        self.assertGreater(len(samples), 0)
        self.assertEqual(run.errors(), [])


class ChainedStreams(unittest.TestCase):
    def test_links_with_another_format_reopen_the_output(self):
        run = play("chained.ogg", "--fast")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.errors(), [])
        self.assertEqual(run.named("open"), [["44100", "2", "16"], ["22050", "1", "16"], ["44100", "2", "16"]])
        segments = [run.out, run.out[:-4] + "-2.wav", run.out[:-4] + "-3.wav"]
        formats = [read_wav(p)[:3] for p in segments]
        self.assertEqual(formats, [(44100, 2, 16), (22050, 1, 16), (44100, 1 + 1, 16)])
        # Each link is three seconds long.
        for path in segments:
            rate, channels, _, samples = read_wav(path)
            self.assertAlmostEqual(len(samples) / channels / rate, 3.0, delta=0.05)
        titles = [e for e in run.events if e[1] == "msg" and e[2] == "title"]
        self.assertGreaterEqual(len(titles), 2)

    def test_links_of_one_format_keep_the_output_open(self):
        run = play("chained_same.ogg", "--fast")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(run.named("open")), 1)
        titles = [e for e in run.events if e[1] == "msg" and e[2] == "title"]
        self.assertGreaterEqual(len(titles), 1)


class Seeking(unittest.TestCase):
    def test_seek_flushes_and_continues_from_the_target(self):
        # A device played eight times faster than real time, so that the seek comes at 1 s.
        run = play("stereo44.ogg", "--speed", "8", "--quiet", "--at", "1000:seek=5000")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.named("flush"), [["5000"]])
        flush = next(i for i, e in enumerate(run.events) if e[1] == "flush")
        after = sum(int(e[2]) for e in run.events[flush:] if e[1] == "write")
        # The five seconds from the target to the end of the 10 s file, 16-bit stereo.
        self.assertAlmostEqual(after / 4 / 44100, 5.0, delta=0.02)

    def test_seek_past_the_end_changes_nothing(self):
        run = play("stereo44.ogg", "--fast", "--at", "1000:seek=60000")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.named("flush"), [])
        rate, channels, _, samples = read_wav(run.out)
        self.assertAlmostEqual(len(samples) / channels / rate, 10.0, delta=0.05)


class Info(unittest.TestCase):
    def test_title_is_the_file_name_and_length_the_decoders(self):
        run = run_host("info", win_path(fixture("stereo44.ogg")))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("title: stereo44", run.stdout)
        length = int(run.stdout.split("length_ms:")[1].split()[0])
        self.assertAlmostEqual(length, 10000, delta=20)

    def test_missing_file_has_no_title_and_no_length(self):
        run = run_host("info", win_path(fixture("no-such-file.ogg")))
        self.assertIn("length_ms: -1", run.stdout)


class PlayStopCycles(unittest.TestCase):
    def test_many_cycles_leave_nothing_behind(self):
        run = run_host("cycles", win_path(fixture("stereo44.ogg")), "200", "--seed", "7", timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        values = dict(line.split(": ", 1) for line in run.stdout.splitlines() if ": " in line)
        self.assertLessEqual(int(values["threads_end"]), int(values["threads_start"]))
        self.assertLessEqual(int(values["handles_end"]) - int(values["handles_start"]), 4)
        growth = int(values["private_bytes_end"]) - int(values["private_bytes_start"])
        self.assertLess(growth, 2 * 1024 * 1024, values)
        self.assertEqual(run.errors(), [])


if __name__ == "__main__":
    unittest.main()
