"""Loopback stand-in for the E2B template-build API, driven by the real e2b library.

``Template.build`` / ``Template.exists`` / ``Template.get_tags`` talk only to the
control-plane API, whose URL is ``$E2B_API_URL`` when set (it wins over the
``domain`` a caller passes); any API key is accepted. Routes, enough for a build
from a registry image (no COPY steps, so no file uploads):

* ``POST /v3/templates``: build request -> template id and build id
* ``POST /v2/templates/{tid}/builds/{bid}``: the whole definition (recorded)
* ``GET  /templates/{tid}/builds/{bid}/status``: "building" ``build_polls`` times,
  then "ready" (the alias gets its tag) or "error" with ``build_error``
* ``GET  /templates/aliases/{alias}``: 200, 404, or 403 for ``forbidden_aliases``
* ``GET  /templates/{tid-or-alias}/tags``: the alias's tags, 404 when unknown

Script: ``aliases`` (add one with ``add_alias``), ``forbidden_aliases``,
``build_polls``, ``build_error``, ``lookup_error`` (status answered to alias and
tag look-ups). Read: ``builds`` (request and definition per build), ``requests``.
"""

from __future__ import annotations

import asyncio
import itertools
import socket
import threading
import time
import uuid
from datetime import UTC, datetime
from typing import Any

import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route


def _now() -> str:
    return datetime.now(UTC).isoformat().replace("+00:00", "Z")


class E2BBuildFake:
    def __init__(self) -> None:
        self._lock = threading.RLock()
        self.port = 0
        self.reset()

    def reset(self) -> None:
        with self._lock:
            self._ids = itertools.count(1)
            self.aliases: dict[str, dict[str, Any]] = {}  # alias -> {"template_id", "tags"}
            self.forbidden_aliases: set[str] = set()
            self.builds: dict[str, dict[str, Any]] = {}
            self.requests: list[dict[str, Any]] = []
            self.build_polls = 0
            self.build_error: str | None = None
            self.lookup_error: int | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def add_alias(self, alias: str, *, tags: list[str] = ()) -> None:  # type: ignore[assignment]
        with self._lock:
            self.aliases[alias] = {
                "template_id": f"tpl{next(self._ids)}",
                "tags": [{"tag": t, "buildID": str(uuid.uuid4()), "createdAt": _now()} for t in tags],
            }

    def definitions(self) -> list[dict[str, Any]]:
        """The definitions sent, one per build, in order."""
        with self._lock:
            return [b["definition"] for b in self.builds.values()]

    def paths(self) -> list[str]:
        with self._lock:
            return [f"{r['method']} {r['path']}" for r in self.requests]

    def _record(self, request: Request, body: Any = None) -> None:
        with self._lock:
            self.requests.append(
                {"method": request.method, "path": request.url.path, "headers": dict(request.headers), "json": body}
            )

    async def _request_build(self, request: Request) -> Response:
        body = await request.json()
        self._record(request, body)
        alias, _, tag = body["name"].partition(":")
        with self._lock:
            if alias not in self.aliases:
                self.add_alias(alias)
            entry = self.aliases[alias]
            bid = str(uuid.uuid4())
            self.builds[bid] = {
                "alias": alias,
                "tags": [tag or "default", *(body.get("tags") or [])],
                "polls": self.build_polls,
                "error": self.build_error,
                "request": body,
                "definition": None,
            }
        return JSONResponse(
            {
                "templateID": entry["template_id"],
                "buildID": bid,
                "aliases": [alias],
                "names": [alias],
                "tags": self.builds[bid]["tags"],
                "public": False,
            },
            status_code=202,
        )

    async def _trigger(self, request: Request) -> Response:
        body = await request.json()
        self._record(request, body)
        with self._lock:
            self.builds[request.path_params["bid"]]["definition"] = body
        return Response(status_code=202)

    async def _status(self, request: Request) -> Response:
        self._record(request)
        bid = request.path_params["bid"]
        with self._lock:
            b = self.builds[bid]
            entry = self.aliases[b["alias"]]
            out: dict[str, Any] = {"templateID": entry["template_id"], "buildID": bid, "logs": [], "logEntries": []}
            if b["polls"] > 0:
                b["polls"] -= 1
                out["status"] = "building"
            elif b["error"]:
                out["status"] = "error"
                out["reason"] = {"message": b["error"]}
            else:
                out["status"] = "ready"
                known = {t["tag"] for t in entry["tags"]}
                entry["tags"].extend(
                    {"tag": t, "buildID": bid, "createdAt": _now()} for t in b["tags"] if t not in known
                )
        return JSONResponse(out)

    def _lookup_failure(self) -> Response | None:
        if self.lookup_error is None:
            return None
        return JSONResponse({"code": self.lookup_error, "message": "lookup refused"}, status_code=self.lookup_error)

    async def _alias(self, request: Request) -> Response:
        self._record(request)
        failure = self._lookup_failure()
        if failure is not None:
            return failure
        alias = request.path_params["alias"]
        if alias in self.forbidden_aliases:
            return JSONResponse({"code": 403, "message": "not yours"}, status_code=403)
        entry = self.aliases.get(alias)
        if entry is None:
            return JSONResponse({"code": 404, "message": "not found"}, status_code=404)
        return JSONResponse({"templateID": entry["template_id"], "public": False})

    async def _tags(self, request: Request) -> Response:
        self._record(request)
        failure = self._lookup_failure()
        if failure is not None:
            return failure
        key = request.path_params["tid"]
        with self._lock:
            for alias, entry in self.aliases.items():
                if key in (alias, entry["template_id"]) and alias not in self.forbidden_aliases:
                    return JSONResponse(entry["tags"])
        return JSONResponse({"code": 404, "message": "not found"}, status_code=404)

    def start(self) -> E2BBuildFake:
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        self.port = sock.getsockname()[1]
        app = Starlette(
            routes=[
                Route("/v3/templates", self._request_build, methods=["POST"]),
                Route("/v2/templates/{tid}/builds/{bid}", self._trigger, methods=["POST"]),
                Route("/templates/{tid}/builds/{bid}/status", self._status, methods=["GET"]),
                Route("/templates/aliases/{alias}", self._alias, methods=["GET"]),
                Route("/templates/{tid}/tags", self._tags, methods=["GET"]),
            ]
        )
        self._server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
        self._thread = threading.Thread(
            target=lambda: asyncio.run(self._server.serve(sockets=[sock])), name="e2b-build-fake", daemon=True
        )
        self._thread.start()
        deadline = time.monotonic() + 10
        while not self._server.started:
            if time.monotonic() > deadline:
                raise RuntimeError("E2B build fake did not start")
            time.sleep(0.01)
        return self

    def stop(self) -> None:
        self._server.should_exit = True
        self._thread.join(timeout=5)

    def __enter__(self) -> E2BBuildFake:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()
