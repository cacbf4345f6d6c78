"""Channel clients: one module per channel, each on a `ChannelClient`."""

from ..channels import channel_name


class ChannelClient:
    """A service channel of a running Link. Subclasses add the channel's own
    message format on top of send and receive."""

    channel = None

    def __init__(self, link, channel=None):
        self.link = link
        if channel is not None:
            self.channel = channel
        if self.channel is None:
            raise ValueError("no channel given")

    @property
    def name(self):
        return channel_name(self.channel)

    def wait_ready(self, timeout=None):
        """True once the firmware has opened the channel."""
        return self.link.wait_fw_ready(self.channel, timeout)

    def send(self, data, timeout=None):
        return self.link.send(self.channel, data, timeout=timeout)

    def recv(self, timeout=None):
        return self.link.recv(self.channel, timeout)

    def recv_message(self, size, timeout=None):
        return self.link.recv_message(self.channel, size, timeout)
