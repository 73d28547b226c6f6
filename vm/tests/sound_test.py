"""The Sound page against real PipeWire and WirePlumber, in this file's own
session (its runtime folder and session bus): a null sink and a null source,
the only ones and so the defaults. The page's slider and mute toggle go
through the real wpctl, and wpctl reads them back.

A null node that nothing plays to stays suspended, and PipeWire keeps the
volume of a suspended node where it was (a device's sink takes it in its
route instead); these keep running, as a sink does while it plays. And
WirePlumber takes the sink's monitor for the default source unless a source
ranks above the sink: the source ranks higher."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TAMSEL_SOURCE_ROOT", "."), "tests", "support"))
import a11y  # noqa: E402
from tamsel_test import stop, wait_for  # noqa: E402
import system  # noqa: E402
from system import run  # noqa: E402
from settings_app import App  # noqa: E402

SINK, SOURCE = "@DEFAULT_AUDIO_SINK@", "@DEFAULT_AUDIO_SOURCE@"


def null_node(name, description, media_class, priority):
    return f"""  {{ factory = adapter
    args = {{
      factory.name = support.null-audio-sink
      node.name = "{name}"
      node.description = "{description}"
      media.class = {media_class}
      audio.position = [ FL FR ]
      node.always-process = true
      priority.session = {priority}
    }}
  }}
"""


CONF = ("context.objects = [\n" + null_node("tamsel-speaker", "Speaker", "Audio/Sink", 1000) +
        null_node("tamsel-microphone", "Microphone", "Audio/Source/Virtual", 2000) + "]\n")
daemons = []


def setUpModule():
    conf = os.path.join(os.environ["XDG_CONFIG_HOME"], "pipewire", "pipewire.conf.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "null-nodes.conf"), "w") as f:
        f.write(CONF)
    daemons.append(system.daemon("pipewire", "pipewire"))
    # WirePlumber gives up at once where PipeWire is not answering yet.
    wait_for(lambda: subprocess.run(["pw-cli", "info", "0"], capture_output=True).returncode == 0
             or daemons[0].poll() is not None, timeout=60, interval=0.2, what="PipeWire answering")
    system.still_running(daemons[0], "pipewire")
    daemons.append(system.daemon("wireplumber", "wireplumber"))

    def defaults():
        for proc, name in zip(daemons, ("pipewire", "wireplumber")):
            system.still_running(proc, name)
        return all(f'node.name = "{name}"' in wpctl("inspect", target)
                   for target, name in ((SINK, "tamsel-speaker"), (SOURCE, "tamsel-microphone")))
    try:
        wait_for(defaults, timeout=60, interval=0.2, what="the null nodes as the defaults")
    except AssertionError as e:
        raise AssertionError(f"{e}\n{wpctl('status')}\n{system.log('pipewire')[-3000:]}"
                             f"\n{system.log('wireplumber')[-3000:]}") from None


def tearDownModule():
    for proc in reversed(daemons):
        stop(proc)


def wpctl(*args):
    """wpctl's answer; empty while there is none to give."""
    return subprocess.run(["wpctl", *args], capture_output=True, text=True).stdout


def volume(target):
    return wpctl("get-volume", target).strip()


class SoundPage(unittest.TestCase):
    # (group, wpctl target, slider, mute toggle)
    TARGETS = [("Speaker", SINK, "Speaker volume", "Speaker on"),
               ("Microphone", SOURCE, "Microphone volume", "Microphone on")]

    def setUp(self):
        for _, target, _, _ in self.TARGETS:
            run("wpctl", "set-volume", target, "0.3")
            run("wpctl", "set-mute", target, "0")
            wait_for(lambda: volume(target) == "Volume: 0.30", timeout=30, interval=0.2,
                     what="the volume set")
        self.app = App()
        self.addCleanup(self.app.close)
        self.app.open("Sound")

    def test_sliders_set_the_volume_and_toggles_mute(self):
        for group, target, slider, toggle in self.TARGETS:
            scale = self.app.find(slider, "slider")
            # The page read the real volume.
            self.assertEqual(scale.queryValue().currentValue, 30.0, group)
            scale.queryValue().currentValue = 55.0
            wait_for(lambda: volume(target) == "Volume: 0.55", timeout=30, interval=0.2,
                     what=f"the {group} at 55 %")

            button = self.app.find(toggle, "toggle button")
            self.assertTrue(a11y.pressed(button), group)
            a11y.act(button, "click")
            wait_for(lambda: volume(target) == "Volume: 0.55 [MUTED]", timeout=30, interval=0.2,
                     what=f"the {group} muted")
            a11y.act(button, "click")
            wait_for(lambda: volume(target) == "Volume: 0.55", timeout=30, interval=0.2,
                     what=f"the {group} on again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
