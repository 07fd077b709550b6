"""`attr(obj, "x"_n)` remembers, per name, what it learned about the classes it met (that the class has
nothing of that name, and where in the instance's dictionary the name was). Whatever changes afterwards
(the instance's dictionary, the class, the instance's class), a read answers as `obj.x` in Python does."""

import functools
import random

import _vorn_runtime_testing as T
import pytest
from pydantic import BaseModel, ConfigDict


def twin_read(o):
    return o.x


def outcome(fn, *args):
    try:
        return ("returned", fn(*args))
    except Exception as e:
        return ("raised", type(e).__name__, str(e))


def assert_same(o):
    assert outcome(T.read_x, o) == outcome(twin_read, o)


def method(self, a):
    return ("method", type(self).__name__, a)


def other_method(self, a):
    return ("other method", a)


def loose(a):
    return ("loose", a)


class CallableThing:
    """A callable that is no descriptor: a class attribute of it is called without the instance."""

    def __call__(self, a):
        return ("callable", a)


# What a class's `m` can become: any change to the class gives it another version.
METHOD_KINDS = {
    "function": lambda: method,
    "another function": lambda: other_method,
    "staticmethod": lambda: staticmethod(loose),
    "classmethod": lambda: classmethod(lambda cls, a: ("classmethod", cls.__name__, a)),
    "property": lambda: property(lambda self: loose),
    "functools.partial": lambda: functools.partial(loose),
    "callable instance": CallableThing,
    "builtin method of another type": lambda: list.append,
    "not callable": lambda: 5,
}


def make_classes():
    """Fresh classes for each test: what a site learned about another test's classes stays there."""

    class Plain:
        m = method

    class PlainToo:
        m = method

    class WithFallback:
        m = method

        def __getattr__(self, name):
            if name in ("x", "m"):
                return loose if name == "m" else ("fallback", name)
            raise AttributeError(name)

    class Slotted:
        __slots__ = ("x",)
        m = method

    class SlottedWithDict:
        __slots__ = ("x", "__dict__")
        m = method

    class SlotBase:
        __slots__ = ()
        m = method

    class DictBySlot(SlotBase):
        __slots__ = ("__dict__",)

    class DictAtOffset(Exception):  # a dictionary at a fixed offset, not one the interpreter manages
        m = method

    class Model(BaseModel):
        model_config = ConfigDict(extra="allow")
        x: int = 0
        y: str = ""

        def m(self, a):
            return ("Model.m", self.x, a)

    class Bare(BaseModel):
        model_config = ConfigDict(extra="allow")

        def m(self, a):
            return ("Bare.m", a)

    return [Plain, PlainToo, WithFallback, Slotted, SlottedWithDict, DictBySlot, DictAtOffset, Model, Bare]


class DictSub(dict):
    def __getitem__(self, key):
        return "from __getitem__"


class StrSub(str):
    __hash__ = str.__hash__


KEYS = ["a", "b", "c", "d", "e", "f", "g", "m"]


def apply(rng, o, classes):
    """One random change to `o` or its class; the same change whichever side reads next."""
    cls = type(o)
    op = rng.randrange(16)
    try:
        if op == 0:
            o.x = rng.randrange(100)
        elif op == 1:
            del o.x
        elif op == 2:
            setattr(o, rng.choice(KEYS[:-1]), rng.randrange(100))
        elif op == 3:
            delattr(o, rng.choice(KEYS[:-1]))
        elif op == 4:  # the same entries, another order
            d = o.__dict__
            items = list(d.items())
            rng.shuffle(items)
            d.clear()
            d.update(items)
        elif op == 5:  # a dictionary of its own, replaced
            items = list(o.__dict__.items())
            rng.shuffle(items)
            o.__dict__ = rng.choice([dict, DictSub])(items)
        elif op == 6:  # grows, then shrinks back
            for i in range(rng.randrange(1, 80)):
                setattr(o, f"k{i}", i)
            if rng.random() < 0.5:
                for i in range(rng.randrange(80)):
                    o.__dict__.pop(f"k{i}", None)
        elif op == 7:  # the name as a key that is not the interned name, or not even a str
            o.__dict__["".join(["x"])] = ("not interned", rng.randrange(100))
            if rng.random() < 0.3:
                o.__dict__[StrSub("x")] = "str subclass key"
            if rng.random() < 0.3:
                o.__dict__[1] = "int key"
        elif op == 8:  # the instance's own `m` hides the class's
            o.m = rng.choice([loose, CallableThing(), 3])
        elif op == 9:
            del o.m
        elif op == 10:  # the class gains (or loses) an attribute of the name read
            if rng.random() < 0.5:
                cls.x = rng.choice([("class x",), property(lambda self: "property x")])
            else:
                del cls.x
        elif op == 11:  # the class's method replaced by any kind of attribute
            cls.m = METHOD_KINDS[rng.choice(list(METHOD_KINDS))]()
        elif op == 12:
            del cls.m
        elif op == 13:  # another class of the same layout
            same_layout = [c for c in classes if c is not cls and c.__basicsize__ == cls.__basicsize__]
            if same_layout:
                o.__class__ = rng.choice(same_layout)
        elif op == 14:
            cls.__getattr__ = lambda self, name: ("late fallback", name)
        else:
            o.__dict__  # made on demand  # noqa: B018
    except (AttributeError, TypeError, ValueError):
        pass


def instances(classes):
    out = []
    for cls in classes:
        if issubclass(cls, BaseModel):
            out.append(cls(x=1, y="y") if "x" in cls.model_fields else cls(x=1, z=2))
        else:
            o = cls()
            o.x = 1
            out.append(o)
    return out


@pytest.mark.parametrize("seed", range(12))
def test_random_changes_read_and_call_as_python_does(seed):
    rng = random.Random(seed)
    classes = make_classes()
    pool = instances(classes)
    for o in pool:
        assert_same(o)
    for _ in range(400):
        o = rng.choice(pool)
        apply(rng, o, classes)
        assert_same(o)
        assert_same(rng.choice(pool))


def test_a_class_that_gains_the_attribute_after_the_site_learned():
    class C:
        pass

    o = C()
    o.x = "instance"
    for _ in range(3):
        assert T.read_x(o) == "instance"
    C.x = property(lambda self: "property")  # a data descriptor wins over the instance's own
    assert T.read_x(o) == twin_read(o) == "property"
    del C.x
    assert T.read_x(o) == "instance"
    C.__getattribute__ = lambda self, name: ("hook", name)
    assert T.read_x(o) == twin_read(o) == ("hook", "x")


def test_reads_on_many_classes_at_one_site():
    classes = [type(f"C{i}", (), {"m": method}) for i in range(40)]
    pool = []
    for cls in classes:
        o = cls()
        o.x = cls.__name__
        pool.append(o)
    rng = random.Random(0)
    for _ in range(2000):
        o = rng.choice(pool)
        if rng.random() < 0.1:
            setattr(o, rng.choice(KEYS[:-1]), 1)
        assert_same(o)
