#!/usr/bin/python3
"""A fake org.bluez for the tests of the BlueZ back-end.

Runs python3-dbusmock's BlueZ template on the bus named by
DBUS_SYSTEM_BUS_ADDRESS (a private dbus-daemon the test made), and extends
its adapter with the advertising and GATT managers (which only record their
calls) and one remote device whose advert lists a folded service UUID and
whose control service answers as add_remote_gatt says.

    fake_bluez.py [adapter|powered-off|no-adapter|flaky-connect|refused-connect]

flaky-connect: the remote device's first two Connect calls fail as a lost
connection does (org.bluez.Error.Failed); refused-connect: every one fails
with org.bluez.Error.NotReady.

Prints {"ready": true} once the objects are up, then runs until standard input
closes.
"""
import subprocess
import sys

import dbus
import dbusmock
from dbusmock import DBusTestCase

PROPS = 'org.freedesktop.DBus.Properties'
DEVICE = 'org.bluez.Device1'
FOLDED = 'c6e90005-0b1e-4101-0102-030405060708'
CHAR = 'org.bluez.GattCharacteristic1'
CONTROL = 'c6e90002-0b1e-4d54-9b2e-7f3c0c6e9d00'
RX = 'c6e90003-0b1e-4d54-9b2e-7f3c0c6e9d00'
TX = 'c6e90004-0b1e-4d54-9b2e-7f3c0c6e9d00'
TAG = 'c6e90007-0b1e-4d54-9b2e-7f3c0c6e9d00'
# What the remote device's tag characteristic holds: an identity beacon.
TAG_VALUE = [0x02, 9, 9, 9, 9, 9, 9, 9, 9]


def add_remote_gatt(root, device):
    """The remote device's control service: RX records its writes, TX
    notifies when the test updates its Value, the tag reads TAG_VALUE."""
    service = device + '/service0001'
    root.AddObject(service, 'org.bluez.GattService1', {
        'UUID': dbus.String(CONTROL), 'Primary': dbus.Boolean(True), 'Device': dbus.ObjectPath(device)}, [])
    def props(uuid, flags):
        return {'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(service),
                'Flags': dbus.Array(flags, signature='s'), 'MTU': dbus.UInt16(185),
                'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False)}
    root.AddObject(service + '/char0002', CHAR, props(RX, ['write']), [('WriteValue', 'aya{sv}', '', '')])
    root.AddObject(service + '/char0003', CHAR, props(TX, ['notify']), [
        ('StartNotify', '', '', 'self.UpdateProperties("%s", {"Notifying": dbus.Boolean(True)})' % CHAR),
        ('StopNotify', '', '', ''),
    ])
    root.AddObject(service + '/char0004', CHAR, props(TAG, ['read']), [
        ('ReadValue', 'a{sv}', 'ay', 'ret = dbus.Array(%r, signature="y")' % TAG_VALUE),
    ])


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else 'adapter'
    proc, obj = DBusTestCase.spawn_server_template('bluez5', {}, stdout=subprocess.DEVNULL, system_bus=True)
    try:
        bus = DBusTestCase.get_dbus(True)
        mock = dbus.Interface(obj, 'org.bluez.Mock')
        if mode != 'no-adapter':
            path = mock.AddAdapter('hci0', 'fake')
            adapter = bus.get_object('org.bluez', path)
            extend = dbus.Interface(adapter, dbusmock.MOCK_IFACE)
            extend.AddMethods('org.bluez.LEAdvertisingManager1', [
                ('RegisterAdvertisement', 'oa{sv}', '', ''),
                ('UnregisterAdvertisement', 'o', '', ''),
            ])
            extend.AddMethods('org.bluez.GattManager1', [
                ('RegisterApplication', 'oa{sv}', '', ''),
                ('UnregisterApplication', 'o', '', ''),
            ])
            if mode == 'powered-off':
                adapter.Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(False), dbus_interface=PROPS)
            device_path = mock.AddDevice('hci0', '11:22:33:44:55:66', 'peer')
            device = bus.get_object('org.bluez', device_path)
            add_remote_gatt(dbus.Interface(obj, dbusmock.MOCK_IFACE), device_path)
            device.Set(DEVICE, 'ServicesResolved', dbus.Boolean(True), dbus_interface=PROPS)
            device.Set(DEVICE, 'UUIDs', dbus.Array([FOLDED], signature='s'), dbus_interface=PROPS)
            device.Set(DEVICE, 'RSSI', dbus.Int16(-60), dbus_interface=PROPS)
            if mode in ('flaky-connect', 'refused-connect'):
                failing = 2 if mode == 'flaky-connect' else 1_000_000
                name = 'org.bluez.Error.Failed' if mode == 'flaky-connect' else 'org.bluez.Error.NotReady'
                dbus.Interface(device, dbusmock.MOCK_IFACE).AddMethod(DEVICE, 'Connect', '', '', (
                    'self.connect_calls = getattr(self, "connect_calls", 0) + 1\n'
                    'if self.connect_calls <= %d:\n'
                    '    raise dbus.exceptions.DBusException("le-connection-abort-by-local", name="%s")\n'
                    'self.UpdateProperties("%s", {"Connected": dbus.Boolean(True)})') % (failing, name, DEVICE))
        print('{"ready": true}', flush=True)
        sys.stdin.read()
    finally:
        proc.terminate()
        proc.wait()


if __name__ == '__main__':
    main()
