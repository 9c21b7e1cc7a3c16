#!/usr/bin/python3
"""A fake org.bluez for the tests of the BlueZ back-end.

Runs python3-dbusmock's BlueZ template on the bus named by
DBUS_SYSTEM_BUS_ADDRESS (a private dbus-daemon the test made), and extends
its adapter with the advertising and GATT managers (which only record their
calls) and one remote device whose advert lists a folded service UUID.

    fake_bluez.py [adapter|powered-off|no-adapter]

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
            device = bus.get_object('org.bluez', mock.AddDevice('hci0', '11:22:33:44:55:66', 'peer'))
            device.Set(DEVICE, 'UUIDs', dbus.Array([FOLDED], signature='s'), dbus_interface=PROPS)
            device.Set(DEVICE, 'RSSI', dbus.Int16(-60), dbus_interface=PROPS)
        print('{"ready": true}', flush=True)
        sys.stdin.read()
    finally:
        proc.terminate()
        proc.wait()


if __name__ == '__main__':
    main()
