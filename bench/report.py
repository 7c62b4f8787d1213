"""What both benchmarks share: their section of the README."""


def replace_section(readme, name, text):
    """Puts text between the README's <!-- NAME:begin --> and
    <!-- NAME:end --> markers."""
    begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
    content = readme.read_text()
    if begin not in content or end not in content:
        raise SystemExit(f"{readme} has no {begin} ... {end} section")
    head, rest = content.split(begin, 1)
    readme.write_text(f"{head}{begin}\n{text}{end}{rest.split(end, 1)[1]}")
