'''A stand-in for the systemd manager on a private bus, for python3-dbusmock.

Run as: python3 -m dbusmock --system -t SystemdManagerMock.py -l LOG
Prints "READY" once the manager's name is owned. Unit objects get systemd's
own path escaping (nginx.service -> .../unit/nginx_2eservice); unknown units
answer org.freedesktop.systemd1.NoSuchUnit like the real manager.

Mock methods on /org/freedesktop/systemd1 (interface org.freedesktop.DBus.Mock):
  AddMockUnit(s name)             a loaded unit, ActiveState "inactive"
  SetUnitState(s name, s state)   changes ActiveState and emits PropertiesChanged
  AddRawUnitPath(s name, o path)  GetUnit answers this path for the name
'''

import sys

import dbus
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.units = {}
    mock.next_job = 1
    print('READY', flush=True)


def unit_path(name):
    # Every byte outside [A-Za-z0-9] as _xx, as systemd writes object paths.
    return MAIN_OBJ + '/unit/' + ''.join(
        c if c.isascii() and c.isalnum() else '_%02x' % b
        for c, b in ((chr(b), b) for b in name.encode()))


def no_such_unit(name):
    return dbus.exceptions.DBusException('Unit %s not loaded.' % name,
                                         name='org.freedesktop.systemd1.NoSuchUnit')


def set_state(mock, name, state):
    name = str(name)
    if name not in mock.units:
        raise no_such_unit(name)
    mockobject.objects[mock.units[name]].UpdateProperties(UNIT_IFACE, {'ActiveState': state})


def job(mock, name, state):
    set_state(mock, name, state)
    path = '%s/job/%d' % (MAIN_OBJ, mock.next_job)
    mock.next_job += 1
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, _mode):
    return job(self, name, 'active')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, _mode):
    return job(self, name, 'inactive')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def RestartUnit(self, name, _mode):
    return job(self, name, 'active')


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def ReloadUnit(self, name, _mode):
    return job(self, name, 'active')


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def GetUnit(self, name):
    name = str(name)
    if name not in self.units:
        raise no_such_unit(name)
    return dbus.ObjectPath(self.units[name])


@dbus.service.method(MOCK_IFACE, in_signature='s')
def AddMockUnit(self, name):
    name = str(name)
    path = unit_path(name)
    self.units[name] = path
    self.AddObject(path, UNIT_IFACE,
                   {'Id': name, 'Names': [name], 'LoadState': 'loaded', 'ActiveState': 'inactive'}, [])


@dbus.service.method(MOCK_IFACE, in_signature='ss')
def SetUnitState(self, name, state):
    set_state(self, name, str(state))


@dbus.service.method(MOCK_IFACE, in_signature='so')
def AddRawUnitPath(self, name, path):
    self.units[str(name)] = str(path)
