// Moves an element under the document body while it is mounted: the rail
// clips everything past its edge, fixed positioning included.

export function portal(node: HTMLElement, enabled = true) {
  const home = node.parentNode;
  const anchor = document.createComment("portal");
  home?.insertBefore(anchor, node);
  const apply = (on: boolean) => {
    if (on) document.body.appendChild(node);
    else anchor.parentNode?.insertBefore(node, anchor.nextSibling);
  };
  apply(enabled);
  return {
    update: (on: boolean) => apply(on),
    destroy: () => {
      node.remove();
      anchor.remove();
    },
  };
}
