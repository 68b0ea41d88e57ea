// Corvane OS home screen, earlier build 2 (kept in the tree, no longer referenced).
const root = document.getElementById('root');
const title = document.createElement('h1');
const list = document.createElement('ul');
const status = document.createElement('p');
root.replaceChildren(title, list, status);
title.textContent = 'Corvane';
status.textContent = 'Cloud Offline';
async function refresh() {
  try {
    const res = await fetch('/apps', { headers: { Accept: 'application/json' } });
    const { apps } = await res.json();
    title.textContent = apps.deviceName;
    list.replaceChildren(...apps.list.filter((a) => a.isVisible).map((a) => {
      const item = document.createElement('li');
      const link = document.createElement('a');
      link.href = a.appUrl.replace(/^newtab=1;/, '');
      link.textContent = a.name;
      item.append(link);
      return item;
    }));
  } catch {}
  try {
    const res = await fetch('/state', { headers: { Accept: 'application/json' } });
    const { state } = await res.json();
    status.textContent = state === 'online' ? 'Cloud Online' : 'Cloud Offline';
  } catch {}
}
refresh();
setInterval(refresh, 5 * 1000);
