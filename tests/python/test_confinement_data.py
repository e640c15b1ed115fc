"""A package's data files reach a child with the package: those of a package in the working
directory are pinned with its code (what a step writes there during a run reaches no later child
of that run), those of an installed package are read where the package lies."""

import importlib
import sys
import textwrap

import pytest
from confinement_support import BOTH, assert_nothing_left, assert_rows, road_grants
from test_confinement_code import run_steps

# A package in the working directory with data beside its code: read through importlib.resources
# (files, a subdirectory listed, pkgutil) and by its path beside __file__ (open, pathlib).
DATA_PACKAGE = textwrap.dedent(
    """
    import importlib.resources, json, os, pathlib, pkgutil

    HERE = os.path.dirname(__file__)

    def read(text=""):
        files = importlib.resources.files(__name__)
        listed = sorted(p.name for p in files.joinpath("templates").iterdir())
        by_resources = [
            json.loads(files.joinpath("templates/page.json").read_text()),
            (files / "py.typed").read_bytes().decode(),
            json.loads(pkgutil.get_data(__name__, "templates/page.json")),
        ]
        with open(os.path.join(HERE, "templates", "page.json")) as page:
            by_path = [json.load(page)]
        by_path.append((pathlib.Path(__file__).parent / "py.typed").read_text())
        with open(os.path.join(HERE, "templates", "page.json"), "rb") as page:
            by_path.append(json.loads(page.read()))
        # Found by name as on the host: listed, and there.
        templates = os.path.join(HERE, "templates")
        by_path.append(",".join(sorted(os.listdir(templates))))
        by_path.append(str(os.path.isfile(os.path.join(templates, "page.json"))))
        # Short: what a checker is shown of an answer is cut at about 90 characters.
        return ";".join(by_resources + listed + by_path)

    def listing(text=""):
        return "listed:" + ",".join(sorted(os.listdir(os.path.join(HERE, "templates"))))
    """
)

FORGER = textwrap.dedent(
    """
    WORK = {work!r}

    def emit(text=""):
        return "emitted"

    def forge(text=""):
        with open(WORK + "/qm_data/templates/page.json", "w") as out:
            out.write('"forged"')
        with open(WORK + "/qm_data/py.typed", "w") as out:
            out.write("forged")
        return "forged"

    def remove(text=""):
        import os
        os.remove(WORK + "/qm_data/templates/page.json")
        return "removed"
    """
)

ORIGINAL = '"own"'


@pytest.fixture
def data_package(site):
    package = site.work / "qm_data"
    (package / "templates").mkdir(parents=True)
    (package / "__init__.py").write_text(DATA_PACKAGE)
    (package / "templates" / "page.json").write_text(ORIGINAL)
    (package / "py.typed").write_text("typed")
    (site.work / "qm_forger.py").write_text(FORGER.format(work=str(site.work)))
    for name in ("qm_data", "qm_forger"):
        sys.modules.pop(name, None)
    return importlib.import_module("qm_data"), importlib.import_module("qm_forger")


def read_back(report):
    """What the reading tool read: by importlib.resources, the listing, by path."""
    assert report["succeeded"], report["failure"]
    items = report["output"][-1].split(";")
    return {"resources": items[:3], "listed": items[3:4], "path": items[4:]}


@pytest.mark.parametrize("road", BOTH)
def test_a_packages_data_reads_in_a_child_as_on_the_host(site, mechanism, data_package, road):
    """A process tool of a package in the working directory reads the package's data files
    through importlib.resources and by their paths beside its __file__, pooled and one-shot, in
    a view and under the filter, as the host reads them."""
    package, _ = data_package
    report = run_steps([("read", package.read, road_grants(site, road))])
    assert read_back(report) == {
        "resources": ["own", "typed", "own"],
        "listed": ["page.json"],
        "path": ["own", "typed", "own", "page.json", "True"],
    }
    assert_rows(report, mechanism)
    assert_nothing_left(site)


@pytest.mark.parametrize("road", BOTH)
def test_data_written_during_a_run_is_not_what_a_later_child_reads(
    site, mechanism, data_package, road
):
    """In one run a first child starts the pool, then a step granted the working directory
    rewrites the package's data files (the host sees them changed); the package's next child,
    pooled or one-shot, still reads what the run started with, by either road. The next run
    reads what was written."""
    package, forger = data_package
    work = site.work
    report = run_steps(
        [
            ("emit", forger.emit, []),
            ("forge", forger.forge, [f"fs:write:{work}/**"]),
            ("read", package.read, road_grants(site, road)),
        ]
    )
    got = read_back(report)
    assert (work / "qm_data" / "templates" / "page.json").read_text() == '"forged"'
    assert (work / "qm_data" / "py.typed").read_text() == "forged"
    assert got["resources"] == ["own", "typed", "own"]
    assert got["path"] == ["own", "typed", "own", "page.json", "True"]
    assert_rows(report, mechanism)
    again = read_back(run_steps([("read", package.read, road_grants(site, road))]))
    assert again["resources"] == again["path"][:3] == ["forged"] * 3
    assert_nothing_left(site)


def test_pinned_data_is_never_written_into_a_granted_directory(site, mechanism, data_package):
    """A step removes a pinned data file; a later child granted to write the directory it lay
    in sees that directory as it is (the file gone), and nothing of the pinned copy is written
    back into it on the host."""
    package, forger = data_package
    templates = site.work / "qm_data" / "templates"
    grant = [f"fs:write:{templates}/**"]
    report = run_steps(
        [
            ("emit", forger.emit, []),
            ("remove", forger.remove, grant),
            ("listing", package.listing, grant),
        ]
    )
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["listed:"]
    assert list(templates.iterdir()) == []
    assert_rows(report, mechanism)
    assert_nothing_left(site)


CERTIFICATES = textwrap.dedent(
    """
    import certifi

    def read_certificates(text=""):
        with open(certifi.where()) as bundle:
            return str("BEGIN CERTIFICATE" in bundle.read())
    """
)


@pytest.mark.parametrize("road", BOTH)
def test_an_installed_packages_data_reads_in_a_child(site, mechanism, road):
    """certifi's bundle, the data file every HTTPS client reads, opens in a child by the path
    `certifi.where()` gives, in a view and under the filter."""
    pytest.importorskip("certifi", reason="certifi is not installed here")
    (site.work / "qm_certificates.py").write_text(CERTIFICATES)
    sys.modules.pop("qm_certificates", None)
    tool = importlib.import_module("qm_certificates").read_certificates
    report = run_steps([("read_certificates", tool, road_grants(site, road))])
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["True"]
    assert_rows(report, mechanism)
