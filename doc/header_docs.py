#!/usr/bin/python3
"""The documentation of the public headers.

    header_docs.py check GIR HEADER...     fails when a symbol lacks documentation
    header_docs.py c-only GIR OUTPUT HEADER...   writes the C-only page

check: every symbol the headers export (PTZ_API functions and data) has a
gtk-doc comment block that names each parameter and, unless it returns
void, has a Returns: line; and in the GIR every class, record, enum and
its members, function, parameter, return value, property, signal,
virtual method, public field and constant carries documentation.

c-only: a gi-docgen content page listing, with their comment blocks, the
exported functions that bindings do not see (marked (skip)) and the
exported data, which introspection does not describe.
"""
import re
import sys
import xml.etree.ElementTree as ET

CORE = "{http://www.gtk.org/introspection/core/1.0}"
GLIB = "{http://www.gtk.org/introspection/glib/1.0}"
C = "{http://www.gtk.org/introspection/c/1.0}"

DECLARATION = re.compile(
    r"PTZ_API\s+(?P<extern>extern\s+)?(?P<type>[^;(]*?)\b(?P<name>\w+)\s*"
    r"(?:\((?P<params>[^)]*)\)|\[[^\]]*\])", re.S)
BLOCK = re.compile(r"/\*\*\n \* (?P<name>[\w:-]+):(?P<annotations>[^\n]*)\n(?P<body>.*?)\*/",
                   re.S)


def comment_blocks(headers):
    blocks = {}
    for header in headers:
        with open(header, encoding="utf-8") as f:
            text = f.read()
        for match in BLOCK.finditer(text):
            blocks[match.group("name")] = match
    return blocks


def exported(headers):
    """(header, name, return type, parameter names or None for data, declaration)."""
    for header in headers:
        with open(header, encoding="utf-8") as f:
            text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        for match in DECLARATION.finditer(text):
            params = None
            if match.group("params") is not None:
                params = []
                for param in match.group("params").split(","):
                    param = param.strip()
                    if param in ("void", ""):
                        continue
                    params.append("..." if param == "..." else re.findall(r"\w+", param)[-1])
            end = text.index(";", match.start())
            declaration = " ".join(text[match.start():end + 1].split())
            declaration = declaration.replace("PTZ_API ", "").replace(" G_GNUC_PRINTF (2, 3)", "")
            yield header, match.group("name"), match.group("type").strip(), params, declaration


def check_headers(headers):
    blocks = comment_blocks(headers)
    problems = []
    for header, name, return_type, params, _ in exported(headers):
        block = blocks.get(name)
        if block is None:
            problems.append(f"{header}: {name} has no documentation comment")
            continue
        body = block.group("body")
        for param in params or []:
            if not re.search(rf"^ \* @{re.escape(param)}:", body, re.M):
                problems.append(f"{header}: {name}: parameter {param} is not documented")
        if params is not None and return_type != "void" and not re.search(r"^ \* Returns:", body, re.M):
            problems.append(f"{header}: {name}: the return value is not documented")
    return problems


def has_doc(element):
    doc = element.find(CORE + "doc")
    return doc is not None and doc.text and doc.text.strip()


def check_gir(gir, headers):
    problems = []
    # An enumeration registered with value names of its own (such as
    # "coaxctrl") has members the scanner cannot match to the C
    # enumerators; their documentation is the enumeration's.
    sources = "".join(open(header, encoding="utf-8").read() for header in headers)
    namespace = ET.parse(gir).getroot().find(CORE + "namespace")

    def need(element, what):
        if element.get("introspectable") == "0" and what.startswith("parameter"):
            return
        if not has_doc(element):
            problems.append(f"{gir}: {what} is not documented")

    def callable_parts(element, owner):
        name = f"{owner}{element.get('name')}"
        for param in element.iter(CORE + "parameter"):
            need(param, f"parameter {param.get('name')} of {name}")
        for param in element.iter(CORE + "instance-parameter"):
            need(param, f"instance parameter {param.get('name')} of {name}")
        value = element.find(CORE + "return-value")
        if value is not None and value.find(CORE + "type") is not None \
                and value.find(CORE + "type").get("name") != "none":
            need(value, f"return value of {name}")

    for element in namespace:
        tag = element.tag.replace(CORE, "").replace(GLIB, "glib:")
        name = element.get("name")
        if tag in ("docsection", "function-macro"):
            continue
        need(element, f"{tag} {name}")
        if tag in ("function", "callback"):
            callable_parts(element, "")
        for member in element.findall(CORE + "member"):
            if re.search(rf"\b{re.escape(member.get(C + 'identifier'))}\s*=", sources):
                need(member, f"member {member.get('name')} of {name}")
        for child in element:
            child_tag = child.tag.replace(CORE, "").replace(GLIB, "glib:")
            if child_tag in ("method", "constructor", "function", "virtual-method", "glib:signal"):
                need(child, f"{child_tag} {name}.{child.get('name')}")
                callable_parts(child, f"{name}.")
            elif child_tag == "property":
                need(child, f"property {name}:{child.get('name')}")
            elif child_tag == "field" and child.get("private") != "1" \
                    and child.find(CORE + "callback") is None \
                    and child.get("name") not in ("parent_instance", "parent_class"):
                need(child, f"field {name}.{child.get('name')}")
    return problems


def c_only(gir, output, headers):
    blocks = comment_blocks(headers)
    introspectable = set()
    root = ET.parse(gir).getroot()
    for element in root.iter():
        for attribute in (C + "identifier", GLIB + "get-type"):
            identifier = element.get(attribute)
            if identifier and element.get("introspectable") != "0":
                introspectable.add(identifier)
    lines = ["Title: C-only functions and data", "Slug: c-only", "",
             "# C-only functions and data", "",
             "These parts of the C API have no introspection data: the functions",
             "marked `(skip)` (they fill a caller's buffer of a caller's size, change",
             "a caller's header in place, are the slot functions a port exports for",
             "its subclasses, take a `struct termios` or variable arguments), and the",
             "exported tables of the serial port.  Bindings reach the same work through",
             "the port's invoker functions.", ""]
    current = None
    for header, name, return_type, params, declaration in exported(headers):
        if name in introspectable:
            continue
        short = header.rsplit("/", 1)[-1]
        if short != current:
            lines += [f"## {short}", ""]
            current = short
        lines += [f"### `{name}`", "", f"    {declaration}", ""]
        block = blocks.get(name)
        if block is None:
            continue
        body = re.sub(r"^ \*( |$)", "", block.group("body"), flags=re.M).strip()
        # Annotations are for bindings; the page is for C readers.
        body = re.sub(r"(^@\w+:|^Returns:)((?:\s*\([^()]*\))+):?", r"\1", body, flags=re.M)
        for paragraph in body.split("\n\n"):
            paragraph = re.sub(r"\s*\n\s*", " ", paragraph)
            paragraph = re.sub(r"^@(\w+):", r"- `\1`:", paragraph)
            paragraph = re.sub(r" @(\w+):", r"\n- `\1`:", paragraph)
            paragraph = re.sub(r"@(\w+)", r"`\1`", paragraph)
            paragraph = re.sub(r"%(\w+)", r"`\1`", paragraph)
            paragraph = re.sub(r"#(\w+)", r"`\1`", paragraph)
            lines += [paragraph, ""]
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        problems = check_gir(argv[2], argv[3:]) + check_headers(argv[3:])
        for problem in problems:
            print(problem)
        print(f"{len(problems)} undocumented symbols" if problems else "every public symbol is documented")
        return 1 if problems else 0
    if len(argv) >= 4 and argv[1] == "c-only":
        c_only(argv[2], argv[3], argv[4:])
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
